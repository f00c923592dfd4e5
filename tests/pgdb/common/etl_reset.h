#pragma once

#include "common/pgfixture.h"

namespace pgtest {

// Empties the bookkeeping and the object-profile lake, restarting the ids.
inline void Reset_etl(dbw::DBW& db) {
  Must_exec(db,
            "TRUNCATE etl.batch_load, etl.load, etl.schedule_fire, etl.instance, etl.sync_result, etl.row_error, "
            "etl.model_refresh, "
            "bc.object_profile, bc_history.object_profile, q.bc_object_profile RESTART IDENTITY CASCADE");
  Must_exec(db, "ALTER SEQUENCE etl.sync_id_seq RESTART");
}

}  // namespace pgtest
