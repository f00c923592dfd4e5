-- Less work per staged row.
--
-- Staging tables lose their index on load_id: a staging table holds the rows
-- of the load in progress (rarely of two), so the lake step reads it whole
-- anyway, and every staged row paid for an index entry it wrote, removed and
-- vacuumed. A load whose keys are all new goes into the lake as staged,
-- unsorted, and a lake table without rows needs no probe. A load whose staged
-- rows are gone (a crash empties staging) fails instead of reaching the lake.
-- Results and counts are otherwise those of 0106.
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT i.indexrelid::regclass AS idx
             FROM pg_index i
             JOIN pg_class c ON c.oid = i.indrelid
             JOIN pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname = 'q' AND NOT i.indisunique AND i.indnatts = 1
              AND (SELECT attname FROM pg_attribute WHERE attrelid = c.oid AND attnum = i.indkey[0]) = 'load_id' LOOP
    EXECUTE format('DROP INDEX %s', r.idx);
  END LOOP;
END $$;

-- Tables defined from now on get no staging index.
CREATE OR REPLACE FUNCTION etl.lake_define(p_table text, p_sink_table_id integer DEFAULT NULL,
                                           p_api_name text DEFAULT NULL)
RETURNS void
LANGUAGE plpgsql AS $fn$
DECLARE
  v_stage regclass := to_regclass(format('q.%I', 'bc_' || p_table));
  v_defs text;
  r record;
BEGIN
  IF v_stage IS NULL THEN
    RAISE EXCEPTION 'staging table q.bc_% does not exist', p_table;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_stage AND attname = 'source_uid' AND NOT attisdropped)
     OR NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_stage AND attname = 'source_hash' AND NOT attisdropped)
     OR NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_stage AND attname = 'modified_at' AND NOT attisdropped)
     OR NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = v_stage AND attname = 'load_id' AND NOT attisdropped) THEN
    RAISE EXCEPTION 'staging table q.bc_% lacks one of source_uid, modified_at, source_hash, load_id', p_table;
  END IF;

  SELECT string_agg(format('%I %s', attname, format_type(atttypid, atttypmod)), ', ' ORDER BY attnum)
    INTO v_defs
    FROM pg_attribute
   WHERE attrelid = v_stage AND attnum > 0 AND NOT attisdropped AND attname <> 'load_id';

  EXECUTE format('CREATE TABLE IF NOT EXISTS bc.%I (%s, etl_load_id bigint, etl_inserted_at timestamptz, '
                 'etl_updated_at timestamptz, etl_deleted_at timestamptz, etl_deleted_load_id bigint, '
                 'PRIMARY KEY (source_uid))', p_table, v_defs);
  EXECUTE format('CREATE TABLE IF NOT EXISTS bc_history.%I (etl_history_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, '
                 '%s, etl_load_id bigint, etl_inserted_at timestamptz, etl_updated_at timestamptz, '
                 'etl_deleted_at timestamptz, etl_deleted_load_id bigint, etl_replaced_at timestamptz, '
                 'etl_replaced_by_load_id bigint)', p_table, v_defs);
  EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON bc_history.%I (source_uid)', p_table || '_source_uid', p_table);
  PERFORM etl.keep_rows_whole(format('q.%I', 'bc_' || p_table)::regclass);
  PERFORM etl.keep_rows_whole(format('bc.%I', p_table)::regclass);
  PERFORM etl.keep_rows_whole(format('bc_history.%I', p_table)::regclass);

  -- Columns added to the staging table later reach the lake tables too.
  FOR r IN SELECT attname, format_type(atttypid, atttypmod) AS typ
             FROM pg_attribute
            WHERE attrelid = v_stage AND attnum > 0 AND NOT attisdropped AND attname <> 'load_id'
            ORDER BY attnum LOOP
    IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = format('bc.%I', p_table)::regclass
                      AND attname = r.attname AND NOT attisdropped) THEN
      EXECUTE format('ALTER TABLE bc.%I ADD COLUMN %I %s', p_table, r.attname, r.typ);
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = format('bc_history.%I', p_table)::regclass
                      AND attname = r.attname AND NOT attisdropped) THEN
      EXECUTE format('ALTER TABLE bc_history.%I ADD COLUMN %I %s', p_table, r.attname, r.typ);
    END IF;
  END LOOP;

  EXECUTE format($p$
    CREATE OR REPLACE PROCEDURE bc.%I(
        p_load_scope integer, p_batch_load_id bigint, p_duration_fetch interval, p_duration_copy interval,
        INOUT p_load_id bigint, INOUT successful boolean, INOUT error_summary text)
    LANGUAGE plpgsql AS $b$
    BEGIN
      SELECT l.successful, l.error_summary INTO successful, error_summary
        FROM etl.lake_load(%L, p_load_scope, p_batch_load_id, p_duration_fetch, p_duration_copy, p_load_id) l;
    END $b$ $p$, 'load_' || p_table, p_table);

  IF p_sink_table_id IS NOT NULL THEN
    INSERT INTO etl.extract (extract_id, sink_table_id, api_name, db_table_name)
    VALUES (-p_sink_table_id, p_sink_table_id, COALESCE(p_api_name, p_table), p_table)
    ON CONFLICT (extract_id) DO UPDATE
      SET sink_table_id = EXCLUDED.sink_table_id, api_name = EXCLUDED.api_name,
          db_table_name = EXCLUDED.db_table_name;
  END IF;
END $fn$;

CREATE OR REPLACE FUNCTION etl.lake_load(p_table text, p_load_scope integer, p_batch_load_id bigint,
                                         p_duration_fetch interval, p_duration_copy interval, p_load_id bigint,
                                         OUT successful boolean, OUT error_summary text)
LANGUAGE plpgsql AS $fn$
DECLARE
  v_started timestamptz := clock_timestamp();
  v_now timestamptz;
  v_stage regclass;
  v_lake regclass;
  v_hist regclass;
  v_cols text;
  v_bcols text;
  v_scols text;
  v_set text;
  v_full boolean;
  v_deletes boolean;
  v_nestloop text;
  v_new_only boolean;
  v_recorded bigint;
  n_staged bigint := 0;
  n_nouid bigint := 0;
  n_ins bigint := 0;
  n_upd bigint := 0;
  n_hist bigint := 0;
  n_del bigint := 0;
  n_rein bigint := 0;
  n_unch bigint := 0;
  n_errs bigint := 0;
  n_total bigint := 0;
  v_max_mod timestamptz;
  v_msg text;
  v_detail text;
  v_hint text;
  v_ctx text;
  v_state text;
BEGIN
  BEGIN
    v_stage := to_regclass(format('q.%I', 'bc_' || p_table));
    v_lake := to_regclass(format('bc.%I', p_table));
    v_hist := to_regclass(format('bc_history.%I', p_table));
    IF v_stage IS NULL OR v_lake IS NULL OR v_hist IS NULL THEN
      RAISE EXCEPTION 'lake table % is not defined', p_table USING HINT = 'create q.bc_' || p_table || ' and call etl.lake_define';
    END IF;
    SELECT rows_staged INTO v_recorded FROM etl.load WHERE load_id = p_load_id FOR UPDATE;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'load % does not exist', p_load_id;
    END IF;
    -- Two loads of one table never merge at the same time.
    PERFORM pg_advisory_xact_lock(hashtext('etl.lake_load'), hashtext(p_table));
    v_now := clock_timestamp();

    SELECT string_agg(quote_ident(attname), ', ' ORDER BY attnum),
           string_agg('b.' || quote_ident(attname), ', ' ORDER BY attnum),
           string_agg('s.' || quote_ident(attname), ', ' ORDER BY attnum),
           string_agg(format('%I = s.%I', attname, attname), ', ' ORDER BY attnum) FILTER (WHERE attname <> 'source_uid')
      INTO v_cols, v_bcols, v_scols, v_set
      FROM pg_attribute
     WHERE attrelid = v_stage AND attnum > 0 AND NOT attisdropped AND attname <> 'load_id';

    -- Rows the staging step could not store already make the read incomplete.
    SELECT count(*) INTO n_errs FROM etl.row_error WHERE load_id = p_load_id;
    v_full := COALESCE(p_load_scope IN (1, 3), false);
    v_deletes := v_full AND n_errs = 0;

    -- A load whose keys are all new to the lake, and which has no live lake
    -- rows to mark deleted, only inserts: that is the first load of a table,
    -- and the usual incremental load of a table that only grows. It is told
    -- apart by one probe (none at all when the lake table is empty) and moved
    -- by a statement of a third the size, which the server parses and plans in
    -- a fraction of the time (the larger part of a call's cost for narrow
    -- tables). The advisory lock above keeps the lake as the probe saw it.
    -- Results and counts are those of the full statement below, where every
    -- key would count as inserted. The probe looks each staged key up in the
    -- lake's key: the planner, which cannot know how many rows a load staged,
    -- otherwise compared every lake row with every staged one.
    EXECUTE format('SELECT NOT EXISTS (SELECT 1 FROM %s)', v_lake) INTO v_new_only;
    IF NOT v_new_only THEN
      EXECUTE format($q$
        SELECT NOT EXISTS (SELECT 1 FROM %1$s s
                            WHERE s.load_id = $1 AND (SELECT true FROM %2$s b WHERE b.source_uid = s.source_uid LIMIT 1))
           AND NOT ($2 AND EXISTS (SELECT 1 FROM %2$s WHERE etl_deleted_at IS NULL))
        $q$, v_stage, v_lake) INTO v_new_only USING p_load_id, v_deletes;
    END IF;
    IF v_new_only THEN
      -- A key read twice within one load is rare: the rows go into the lake
      -- as they were staged, unsorted, and the lake's key finds such a key;
      -- only then are they sorted, so that the latest of each key wins.
      BEGIN
        EXECUTE format($q$
          WITH nouid AS (
            INSERT INTO etl.row_error (load_id, source_uid, error_summary, error_detail, row_content)
            SELECT $1, '', 'Row without source_uid not loaded into the lake',
                   'The source row has no system id, so it cannot be matched to a lake row', to_jsonb(t)::text
              FROM %1$s t WHERE t.load_id = $1 AND COALESCE(t.source_uid, '') = ''
            RETURNING 1
          ), ins AS (
            INSERT INTO %3$s (%2$s, etl_load_id, etl_inserted_at, etl_updated_at)
            SELECT %2$s, $1, $2, $2 FROM %1$s WHERE load_id = $1 AND source_uid <> ''
            RETURNING modified_at
          )
          SELECT (SELECT count(*) FROM nouid), c.n, c.m
            FROM (SELECT count(*) AS n, max(modified_at) AS m FROM ins) c
          $q$, v_stage, v_cols, v_lake)
          INTO n_nouid, n_ins, v_max_mod
          USING p_load_id, v_now;
        EXECUTE format('DELETE FROM %s WHERE load_id = $1', v_stage) USING p_load_id;
        GET DIAGNOSTICS n_total = ROW_COUNT;
      EXCEPTION WHEN unique_violation THEN
        EXECUTE format($q$
          WITH gone AS (
            DELETE FROM %1$s WHERE load_id = $1 RETURNING 1
          ), src AS (
            SELECT DISTINCT ON (source_uid) %2$s FROM %1$s WHERE load_id = $1 AND source_uid <> ''
             ORDER BY source_uid, modified_at DESC NULLS LAST
          ), nouid AS (
            INSERT INTO etl.row_error (load_id, source_uid, error_summary, error_detail, row_content)
            SELECT $1, '', 'Row without source_uid not loaded into the lake',
                   'The source row has no system id, so it cannot be matched to a lake row', to_jsonb(t)::text
              FROM %1$s t WHERE t.load_id = $1 AND COALESCE(t.source_uid, '') = ''
            RETURNING 1
          ), ins AS (
            INSERT INTO %3$s (%2$s, etl_load_id, etl_inserted_at, etl_updated_at)
            SELECT %2$s, $1, $2, $2 FROM src
            RETURNING modified_at
          )
          SELECT (SELECT count(*) FROM gone), (SELECT count(*) FROM nouid), c.n, c.m
            FROM (SELECT count(*) AS n, max(modified_at) AS m FROM ins) c
          $q$, v_stage, v_cols, v_lake)
          INTO n_total, n_nouid, n_ins, v_max_mod
          USING p_load_id, v_now;
      END;
      n_staged := n_ins;
    ELSE
    -- Otherwise the full statement, as before.
    -- The planner cannot know how many rows a load staged and assumes very few,
    -- which would check every lake row against the whole load one by one when
    -- a full read looks for rows gone from the source. A full read touches the
    -- whole lake table anyway: hashing is right for all its joins.
    IF v_full THEN
      v_nestloop := current_setting('enable_nestloop');
      PERFORM set_config('enable_nestloop', 'off', true);
    END IF;

    -- src: one row per source_uid of the load, the latest modified_at
    -- winning; keys: the same rows narrowed to what the joins need, so that the
    -- wide rows are read once. A full or differential read marks the live rows
    -- it did not see as deleted, unless it staged nothing or lost rows without
    -- a source_uid.
    EXECUTE format($q$
      WITH src AS MATERIALIZED (
        SELECT DISTINCT ON (source_uid) %2$s FROM %1$s WHERE load_id = $1 AND source_uid <> ''
         ORDER BY source_uid, modified_at DESC NULLS LAST
      ), keys AS MATERIALIZED (
        SELECT source_uid, source_hash, modified_at FROM src
      ), nouid AS (
        INSERT INTO etl.row_error (load_id, source_uid, error_summary, error_detail, row_content)
        SELECT $1, '', 'Row without source_uid not loaded into the lake',
               'The source row has no system id, so it cannot be matched to a lake row', to_jsonb(t)::text
          FROM %1$s t WHERE t.load_id = $1 AND COALESCE(t.source_uid, '') = ''
        RETURNING 1
      ), gone AS (
        DELETE FROM %1$s WHERE load_id = $1 RETURNING 1
      ), seen AS MATERIALIZED (
        SELECT b.etl_deleted_at IS NOT NULL AS was_deleted, b.source_hash IS DISTINCT FROM k.source_hash AS changed
          FROM %3$s b JOIN keys k ON k.source_uid = b.source_uid
      ), hist AS (
        INSERT INTO %4$s (%2$s, etl_load_id, etl_inserted_at, etl_updated_at, etl_deleted_at,
                          etl_deleted_load_id, etl_replaced_at, etl_replaced_by_load_id)
        SELECT %5$s, b.etl_load_id, b.etl_inserted_at, b.etl_updated_at, b.etl_deleted_at,
               b.etl_deleted_load_id, $2, $1
          FROM %3$s b JOIN keys k ON k.source_uid = b.source_uid
         WHERE b.source_hash IS DISTINCT FROM k.source_hash
        RETURNING 1
      ), upd AS (
        UPDATE %3$s b SET %6$s, etl_load_id = $1, etl_updated_at = $2, etl_deleted_at = NULL,
                          etl_deleted_load_id = NULL
          FROM src s
         WHERE s.source_uid = b.source_uid
           AND (b.source_hash IS DISTINCT FROM s.source_hash OR b.etl_deleted_at IS NOT NULL)
        RETURNING 1
      ), ins AS (
        INSERT INTO %3$s (%2$s, etl_load_id, etl_inserted_at, etl_updated_at)
        SELECT %7$s, $1, $2, $2 FROM src s
         WHERE NOT EXISTS (SELECT 1 FROM %3$s b WHERE b.source_uid = s.source_uid)
        RETURNING 1
      ), del AS (
        UPDATE %3$s b SET etl_deleted_at = $2, etl_deleted_load_id = $1, etl_updated_at = $2
         WHERE $3 AND b.etl_deleted_at IS NULL
           AND EXISTS (SELECT 1 FROM keys)
           AND NOT EXISTS (SELECT 1 FROM %1$s t WHERE t.load_id = $1 AND COALESCE(t.source_uid, '') = '')
           AND NOT EXISTS (SELECT 1 FROM keys k WHERE k.source_uid = b.source_uid)
        RETURNING 1
      )
      SELECT (SELECT count(*) FROM gone), (SELECT count(*) FROM keys), (SELECT count(*) FROM nouid),
             (SELECT count(*) FROM hist), (SELECT count(*) FROM ins), (SELECT count(*) FROM del),
             (SELECT max(modified_at) FROM keys),
             (SELECT count(*) FILTER (WHERE was_deleted) FROM seen),
             (SELECT count(*) FILTER (WHERE NOT was_deleted AND changed) FROM seen),
             (SELECT count(*) FILTER (WHERE NOT was_deleted AND NOT changed) FROM seen)
      $q$, v_stage, v_cols, v_lake, v_hist, v_bcols, COALESCE(v_set || ', ', '') || 'source_uid = s.source_uid', v_scols)
      INTO n_total, n_staged, n_nouid, n_hist, n_ins, n_del, v_max_mod, n_rein, n_upd, n_unch
      USING p_load_id, v_now, v_deletes;
    IF v_full THEN
      PERFORM set_config('enable_nestloop', v_nestloop, true);
    END IF;
    END IF;
    -- Staging keeps no log: after a crash of the server its tables come back
    -- empty. A load whose rows went that way must not reach the lake (a full
    -- read would mark every row it lost as deleted): it fails, and the next
    -- run reads the table again.
    IF n_total < COALESCE(v_recorded, 0) THEN
      RAISE EXCEPTION 'load % staged % rows but % are in staging', p_load_id, v_recorded, n_total
        USING HINT = 'the server restarted during the load; the next run reads the table again';
    END IF;
    n_errs := n_errs + n_nouid;

    UPDATE etl.load
       SET execution_result = 'Success',
           execution_end_at = clock_timestamp(),
           duration_fetch = COALESCE(p_duration_fetch, duration_fetch),
           duration_copy = COALESCE(p_duration_copy, duration_copy),
           duration_lake = clock_timestamp() - v_started,
           rows_staged = GREATEST(COALESCE(rows_staged, 0), n_staged + n_nouid),
           rows_inserted = n_ins,
           rows_updated = n_upd,
           rows_history = n_hist,
           rows_deleted = n_del,
           rows_reinstated = n_rein,
           rows_unchanged = n_unch,
           last_modified_at = GREATEST(v_max_mod, prior_modified_at),
           variables = COALESCE(variables, '{}'::jsonb) || jsonb_build_object(
             'rows_read', n_total,
             'rows_duplicate', n_total - n_staged - n_nouid,
             'rows_without_source_uid', n_nouid,
             'seconds_fetch', round(extract(epoch FROM COALESCE(p_duration_fetch, duration_fetch))::numeric, 3),
             'seconds_copy', round(extract(epoch FROM COALESCE(p_duration_copy, duration_copy))::numeric, 3),
             'seconds_lake', round(extract(epoch FROM clock_timestamp() - v_started)::numeric, 3),
             'deletes_skipped', p_load_scope IN (1, 3) AND n_errs > 0),
           error_summary = '',
           error_detail = ''
     WHERE load_id = p_load_id;
    successful := true;
    error_summary := NULL;
  EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS v_msg = MESSAGE_TEXT, v_detail = PG_EXCEPTION_DETAIL, v_hint = PG_EXCEPTION_HINT,
                            v_ctx = PG_EXCEPTION_CONTEXT, v_state = RETURNED_SQLSTATE;
    successful := false;
    error_summary := v_msg;
    BEGIN
      UPDATE etl.load
         SET execution_result = 'Failed',
             duration_fetch = COALESCE(p_duration_fetch, duration_fetch),
             duration_copy = COALESCE(p_duration_copy, duration_copy),
             duration_lake = clock_timestamp() - v_started,
             error_summary = 'Lake load failed: ' || v_msg,
             error_detail = concat_ws(E'\n', 'SQLSTATE ' || v_state, NULLIF(v_detail, ''), NULLIF(v_hint, ''), v_ctx)
       WHERE load_id = p_load_id;
    EXCEPTION WHEN OTHERS THEN
      NULL;  -- the caller still gets the first failure
    END;
  END;
END $fn$;
