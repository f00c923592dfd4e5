-- The bookkeeping schema etl, the staging schema q and the lake schema bc.
CREATE SCHEMA IF NOT EXISTS etl;
CREATE SCHEMA IF NOT EXISTS q;
CREATE SCHEMA IF NOT EXISTS bc;

-- Every bookkeeping row carries updated_at, and status streams ask for rows
-- with updated_at > since_time: it must move forward on every change, also
-- within one transaction, so it follows the wall clock, not the statement.
CREATE OR REPLACE FUNCTION etl.touch_updated_at() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  NEW.updated_at := clock_timestamp();
  RETURN NEW;
END $$;

-- Source tables known to the service (one per staging table).
-- extract_id is the source table id (the negated Business Central table number).
CREATE TABLE etl.extract (
  extract_id integer PRIMARY KEY,
  sink_table_id integer NOT NULL UNIQUE,
  api_name text NOT NULL,
  db_table_name text NOT NULL UNIQUE,
  num_to_sync integer NOT NULL DEFAULT 0,
  last_notified_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  updated_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  CHECK (extract_id = -sink_table_id)
);
CREATE TRIGGER extract_touch BEFORE UPDATE ON etl.extract FOR EACH ROW EXECUTE FUNCTION etl.touch_updated_at();

CREATE TABLE etl.load_scope (
  load_scope_id smallint PRIMARY KEY,
  load_scope text NOT NULL
);
INSERT INTO etl.load_scope VALUES (0, 'unspecified'), (1, 'full'), (2, 'incremental'), (3, 'differential');

-- One run of the sync engine.
CREATE TABLE etl.batch_load (
  batch_load_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  batch_load_prefix text NOT NULL DEFAULT '',
  load_scope_id smallint NOT NULL DEFAULT 0,
  created_by integer,
  created_by_user text NOT NULL DEFAULT '',
  include_extract_ids integer[],
  no_change_extract_ids integer[],
  extra_configuration jsonb,
  batch_status text NOT NULL DEFAULT 'Queued',  -- Queued, Running, Cancelling, Ended
  batch_result text,                            -- set when ended
  cancel_msg text NOT NULL DEFAULT '',
  queued_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  batch_begin_at timestamptz,
  batch_end_at timestamptz,
  model_refresh_begin_at timestamptz,
  model_refresh_end_at timestamptz,
  batch_error_summary text NOT NULL DEFAULT '',
  batch_error_detail text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  updated_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX batch_load_updated_at ON etl.batch_load (updated_at);
CREATE INDEX batch_load_begin_at ON etl.batch_load (batch_begin_at);
CREATE INDEX batch_load_success ON etl.batch_load (batch_load_id) WHERE batch_result = 'Success';
CREATE TRIGGER batch_load_touch BEFORE UPDATE ON etl.batch_load FOR EACH ROW EXECUTE FUNCTION etl.touch_updated_at();

-- One table copied within a batch load.
CREATE SEQUENCE etl.sync_id_seq;
CREATE TABLE etl.load (
  load_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  sync_id bigint NOT NULL DEFAULT nextval('etl.sync_id_seq'),
  batch_load_id bigint REFERENCES etl.batch_load,
  sink_table_id integer NOT NULL,
  load_scope smallint NOT NULL DEFAULT 0,
  execution_result text NOT NULL DEFAULT 'Running',  -- Running, Success, Failed, Cancelled
  execution_begin_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  execution_end_at timestamptz,
  duration_fetch interval,
  duration_copy interval,
  duration_lake interval,
  uri text NOT NULL DEFAULT '',
  uri_base text NOT NULL DEFAULT '',
  uri_query text NOT NULL DEFAULT '',
  prior_modified_at timestamptz,
  last_modified_at timestamptz,
  rows_staged integer,
  rows_inserted integer,
  rows_updated integer,
  rows_history integer,
  rows_deleted integer,
  rows_reinstated integer,
  rows_unchanged integer,
  error_summary text NOT NULL DEFAULT '',
  error_detail text NOT NULL DEFAULT '',
  cancel_msg text NOT NULL DEFAULT '',
  subsequent_no_rows integer NOT NULL DEFAULT 0,
  no_rows_available_at timestamptz,
  enqueued_at timestamptz,
  dequeued_at timestamptz,
  file_path text NOT NULL DEFAULT '',
  variables jsonb,
  created_by integer,
  created_by_user text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  updated_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX load_updated_at ON etl.load (updated_at);
CREATE INDEX load_begin_at ON etl.load (execution_begin_at);
CREATE INDEX load_batch ON etl.load (batch_load_id, updated_at);
CREATE INDEX load_table ON etl.load (sink_table_id, load_id DESC);
CREATE INDEX load_table_success ON etl.load (sink_table_id, load_id DESC) WHERE execution_result = 'Success';
CREATE TRIGGER load_touch BEFORE UPDATE ON etl.load FOR EACH ROW EXECUTE FUNCTION etl.touch_updated_at();

-- Results of a table within a batch load that made no load record ("No Change").
CREATE TABLE etl.sync_result (
  sync_id bigint NOT NULL DEFAULT nextval('etl.sync_id_seq') PRIMARY KEY,
  batch_load_id bigint NOT NULL REFERENCES etl.batch_load,
  extract_id integer NOT NULL,
  execution_result text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  updated_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  UNIQUE (batch_load_id, extract_id)
);
CREATE INDEX sync_result_updated_at ON etl.sync_result (updated_at);
CREATE INDEX sync_result_batch ON etl.sync_result (batch_load_id, updated_at);
CREATE TRIGGER sync_result_touch BEFORE UPDATE ON etl.sync_result FOR EACH ROW EXECUTE FUNCTION etl.touch_updated_at();

-- Rows that could not be staged, with the error and the row as JSON.
CREATE TABLE etl.row_error (
  row_error_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  load_id bigint,
  source_uid text,
  error_summary text,
  error_detail text,
  row_content text,
  created_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX row_error_load ON etl.row_error (load_id);

-- Power BI dataset refreshes that followed a batch load, one row per refresh.
CREATE TABLE etl.model_refresh (
  model_refresh_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  batch_load_id bigint REFERENCES etl.batch_load,
  model_refresh_request_id text NOT NULL DEFAULT '',
  execution_trigger text NOT NULL DEFAULT '',
  model_refresh_result text NOT NULL DEFAULT '',
  model_refresh_begin_at timestamptz,
  model_refresh_end_at timestamptz,
  model_refresh_cancelled_at timestamptz,
  model_data_refresh_begin_at timestamptz,
  model_data_refresh_end_at timestamptz,
  model_query_refresh_begin_at timestamptz,
  model_query_refresh_end_at timestamptz,
  model_refresh_num_attempts integer NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  updated_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE UNIQUE INDEX model_refresh_request ON etl.model_refresh (batch_load_id, model_refresh_request_id);
CREATE TRIGGER model_refresh_touch BEFORE UPDATE ON etl.model_refresh FOR EACH ROW EXECUTE FUNCTION etl.touch_updated_at();

-- Choices offered to callers of the run procedure.
CREATE TABLE etl.option (
  list_name text NOT NULL,
  option_name text NOT NULL,
  option_action text NOT NULL,
  display_order integer NOT NULL,
  PRIMARY KEY (list_name, option_action)
);
INSERT INTO etl.option VALUES
  ('action', 'Concurrent with retry', 'concurrent_with_retry', 1),
  ('action', 'Concurrent', 'concurrent', 2),
  ('action', 'Concurrent minimal', 'concurrent_minimal', 3),
  ('action', 'One at a time', 'one_at_a_time', 4),
  ('action', 'Profile', 'profile', 5),
  ('load_scope', 'Incremental', 'incremental', 1),
  ('load_scope', 'Full', 'full', 2),
  ('load_scope', 'Differential', 'differential', 3),
  ('execution_trigger', 'On demand', 'on_demand', 1),
  ('execution_trigger', 'Scheduled', 'scheduled', 2);

-- The base of a fetch URI (without the table name and query), as the service
-- asks for it again in etl.find_prior_modified_at.
CREATE OR REPLACE FUNCTION etl.uri_base(p_uri text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT regexp_replace(split_part(COALESCE(p_uri, ''), '?', 1), '/[^/]*$', '')
$$;

-- Removes what a load left in its staging table (when the table is registered).
CREATE OR REPLACE FUNCTION etl.purge_staged(p_load_id bigint) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  v_table text;
  n bigint := 0;
BEGIN
  SELECT e.db_table_name INTO v_table
    FROM etl.load l JOIN etl.extract e ON e.sink_table_id = l.sink_table_id
   WHERE l.load_id = p_load_id;
  IF v_table IS NOT NULL AND to_regclass(format('q.%I', 'bc_' || v_table)) IS NOT NULL THEN
    EXECUTE format('DELETE FROM q.%I WHERE load_id = $1', 'bc_' || v_table) USING p_load_id;
    GET DIAGNOSTICS n = ROW_COUNT;
  END IF;
  RETURN n;
END $$;

CREATE OR REPLACE FUNCTION etl.try_jsonb(p_text text) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  RETURN NULLIF(btrim(p_text), '')::jsonb;
EXCEPTION WHEN OTHERS THEN
  RETURN jsonb_build_object('unparsed', p_text);
END $$;

---------------------------------------------------------------------------
-- Procedures called by the service. Output parameters are INOUT and are
-- passed as NULL; a NULL input leaves the stored value unchanged.
---------------------------------------------------------------------------

CREATE OR REPLACE PROCEDURE etl.batch_load_new(
    p_batch_load_prefix text, p_load_scope integer, p_initiator text, p_source_table_ids integer[],
    p_batch_begin_at timestamptz, p_extra_configuration text, INOUT p_batch_load_id bigint)
LANGUAGE plpgsql AS $$
DECLARE
  v_conf jsonb := etl.try_jsonb(p_extra_configuration);
BEGIN
  INSERT INTO etl.batch_load (batch_load_prefix, load_scope_id, created_by_user, include_extract_ids,
                              extra_configuration, batch_status, batch_begin_at)
  VALUES (COALESCE(p_batch_load_prefix, ''), COALESCE(p_load_scope, 0), COALESCE(p_initiator, ''),
          NULLIF(p_source_table_ids, '{}'), v_conf,
          CASE WHEN p_batch_begin_at IS NULL THEN 'Queued' ELSE 'Running' END, p_batch_begin_at)
  RETURNING batch_load_id INTO p_batch_load_id;
END $$;

CREATE OR REPLACE PROCEDURE etl.batch_load_began(p_batch_load_id bigint, p_batch_begin_at timestamptz)
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE etl.batch_load
     SET batch_begin_at = COALESCE(p_batch_begin_at, clock_timestamp()),
         batch_status = CASE WHEN batch_status = 'Queued' THEN 'Running' ELSE batch_status END
   WHERE batch_load_id = p_batch_load_id;
END $$;

CREATE OR REPLACE PROCEDURE etl.batch_load_update(
    p_batch_load_id bigint, p_batch_status text, p_model_refresh_begin_at timestamptz,
    p_model_refresh_end_at timestamptz)
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE etl.batch_load
     SET batch_status = CASE WHEN batch_end_at IS NULL THEN COALESCE(NULLIF(p_batch_status, ''), batch_status)
                             ELSE batch_status END,
         model_refresh_begin_at = COALESCE(p_model_refresh_begin_at, model_refresh_begin_at),
         model_refresh_end_at = COALESCE(p_model_refresh_end_at, model_refresh_end_at)
   WHERE batch_load_id = p_batch_load_id;
END $$;

-- Ends a batch load. Positions: id, source table ids without rows, the
-- cancellation message, then optional overrides of the result, the error
-- summary and detail, and the end time. Ending again only adds tables
-- without rows and a cancellation message; the first ending stands.
CREATE OR REPLACE PROCEDURE etl.batch_load_ended(
    p_batch_load_id bigint, p_no_change_extract_ids integer[], p_cancel_msg text,
    p_batch_result text, p_batch_error_summary text, p_batch_error_detail text, p_batch_end_at timestamptz)
LANGUAGE plpgsql AS $$
DECLARE
  b etl.batch_load;
  v_cancel text := COALESCE(p_cancel_msg, '');
  v_failed bigint;
  v_incomplete bigint;
  v_result text;
  v_ids bigint[];
BEGIN
  SELECT * INTO b FROM etl.batch_load WHERE batch_load_id = p_batch_load_id FOR UPDATE;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  UPDATE etl.batch_load
     SET no_change_extract_ids = NULLIF(ARRAY(SELECT DISTINCT unnest(COALESCE(no_change_extract_ids, '{}')
                                                               || COALESCE(p_no_change_extract_ids, '{}'))
                                              ORDER BY 1), '{}'),
         cancel_msg = CASE WHEN cancel_msg = '' THEN v_cancel ELSE cancel_msg END
   WHERE batch_load_id = p_batch_load_id;
  IF b.batch_end_at IS NOT NULL THEN
    RETURN;
  END IF;
  -- Loads still running when their batch ends will never end by themselves.
  WITH closed AS (
    UPDATE etl.load
       SET execution_result = CASE WHEN v_cancel <> '' THEN 'Cancelled' ELSE 'Failed' END,
           execution_end_at = clock_timestamp(),
           error_summary = CASE WHEN v_cancel <> '' THEN 'Load cancelled' ELSE 'Load unfinished when its batch load ended' END,
           cancel_msg = v_cancel
     WHERE batch_load_id = p_batch_load_id AND execution_end_at IS NULL
    RETURNING load_id)
  SELECT array_agg(load_id) INTO v_ids FROM closed;
  PERFORM etl.purge_staged(id) FROM unnest(v_ids) id;

  SELECT c.num_failed, cardinality(c.incomplete_extract_ids) INTO v_failed, v_incomplete
    FROM etl.batch_load_counts(p_batch_load_id, b.include_extract_ids) c;
  v_result := COALESCE(NULLIF(p_batch_result, ''),
                       CASE WHEN v_cancel <> '' OR b.batch_status = 'Cancelling' THEN 'Cancelled'
                            WHEN COALESCE(v_failed, 0) > 0 THEN 'Failed'
                            WHEN COALESCE(v_incomplete, 0) > 0 THEN 'Incomplete'
                            ELSE 'Success' END);
  UPDATE etl.batch_load
     SET batch_status = 'Ended',
         batch_result = v_result,
         batch_end_at = COALESCE(p_batch_end_at, clock_timestamp()),
         batch_error_summary = COALESCE(p_batch_error_summary,
                                        CASE WHEN v_cancel <> '' THEN 'Batch load cancelled: ' || v_cancel
                                             WHEN COALESCE(v_failed, 0) > 0 THEN v_failed || ' table(s) failed'
                                             ELSE batch_error_summary END),
         batch_error_detail = COALESCE(p_batch_error_detail, batch_error_detail)
   WHERE batch_load_id = p_batch_load_id;
END $$;

CREATE OR REPLACE PROCEDURE etl.sync_result_update(p_batch_load_id bigint, p_extract_id integer,
                                                   p_execution_result text)
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO etl.sync_result (batch_load_id, extract_id, execution_result)
  VALUES (p_batch_load_id, p_extract_id, COALESCE(p_execution_result, ''))
  ON CONFLICT (batch_load_id, extract_id) DO UPDATE SET execution_result = EXCLUDED.execution_result;
  IF p_execution_result = 'No Change' THEN
    UPDATE etl.batch_load
       SET no_change_extract_ids = ARRAY(SELECT DISTINCT unnest(COALESCE(no_change_extract_ids, '{}') || p_extract_id)
                                         ORDER BY 1)
     WHERE batch_load_id = p_batch_load_id;
    -- The table's latest load is still its current state: count the empty reads since.
    UPDATE etl.load
       SET subsequent_no_rows = subsequent_no_rows + 1,
           no_rows_available_at = clock_timestamp()
     WHERE load_id = (SELECT max(l.load_id) FROM etl.load l WHERE l.sink_table_id = -p_extract_id);
  END IF;
END $$;

-- Where the previous successful load of a table from the same source stopped.
CREATE OR REPLACE PROCEDURE etl.find_prior_modified_at(p_sink_table_id bigint, p_uri_base text,
                                                       INOUT p_prior_modified_at timestamptz)
LANGUAGE plpgsql AS $$
BEGIN
  SELECT l.last_modified_at INTO p_prior_modified_at
    FROM etl.load l
   WHERE l.sink_table_id = p_sink_table_id
     AND l.uri_base = COALESCE(p_uri_base, '')
     AND l.execution_result = 'Success'
   ORDER BY l.load_id DESC
   LIMIT 1;
END $$;

CREATE OR REPLACE PROCEDURE etl.load_began_earlier(
    p_batch_load_id bigint, p_sink_table_id bigint, p_load_scope integer, p_execution_begin_at timestamptz,
    p_fetch_uri text, INOUT p_prior_modified_at timestamptz, INOUT p_load_id bigint)
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO etl.load (batch_load_id, sink_table_id, load_scope, execution_begin_at, uri, uri_base, uri_query,
                        prior_modified_at, rows_staged, enqueued_at, dequeued_at, created_by, created_by_user)
  VALUES (NULLIF(p_batch_load_id, 0), p_sink_table_id, COALESCE(p_load_scope, 0),
          COALESCE(p_execution_begin_at, clock_timestamp()), COALESCE(p_fetch_uri, ''), etl.uri_base(p_fetch_uri),
          COALESCE(NULLIF(substring(p_fetch_uri FROM '\?(.*)$'), ''), ''), p_prior_modified_at, 0,
          (SELECT b.queued_at FROM etl.batch_load b WHERE b.batch_load_id = p_batch_load_id),
          COALESCE(p_execution_begin_at, clock_timestamp()),
          (SELECT b.created_by FROM etl.batch_load b WHERE b.batch_load_id = p_batch_load_id),
          COALESCE((SELECT b.created_by_user FROM etl.batch_load b WHERE b.batch_load_id = p_batch_load_id), ''))
  RETURNING load_id INTO p_load_id;
END $$;

CREATE OR REPLACE PROCEDURE etl.load_with_error(
    p_batch_load_id bigint, p_sink_table_id bigint, p_load_scope integer, p_execution_begin_at timestamptz,
    p_fetch_uri text, p_prior_modified_at timestamptz, p_duration_fetch interval, p_error_summary text,
    p_error_detail text, INOUT p_load_id bigint)
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO etl.load (batch_load_id, sink_table_id, load_scope, execution_result, execution_begin_at,
                        execution_end_at, duration_fetch, uri, uri_base, uri_query, prior_modified_at,
                        rows_staged, error_summary, error_detail, created_by, created_by_user)
  VALUES (NULLIF(p_batch_load_id, 0), p_sink_table_id, COALESCE(p_load_scope, 0), 'Failed',
          COALESCE(p_execution_begin_at, clock_timestamp()), clock_timestamp(), p_duration_fetch,
          COALESCE(p_fetch_uri, ''), etl.uri_base(p_fetch_uri),
          COALESCE(NULLIF(substring(p_fetch_uri FROM '\?(.*)$'), ''), ''), p_prior_modified_at, 0,
          COALESCE(p_error_summary, ''), COALESCE(p_error_detail, ''),
          (SELECT b.created_by FROM etl.batch_load b WHERE b.batch_load_id = p_batch_load_id),
          COALESCE((SELECT b.created_by_user FROM etl.batch_load b WHERE b.batch_load_id = p_batch_load_id), ''))
  RETURNING load_id INTO p_load_id;
END $$;

-- Ends a load. Positions: 1 id, 2 result, 3 end time, 4 fetch and 5 copy
-- durations, 6 rows staged, 7-12 rows inserted, updated, history, deleted,
-- reinstated, unchanged, 13 last modification time, 14 error summary,
-- 15 error detail, 16 cancellation message. NULL leaves a value unchanged.
CREATE OR REPLACE PROCEDURE etl.load_ended(
    p_load_id bigint, p_execution_result text, p_execution_end_at timestamptz, p_duration_fetch interval,
    p_duration_copy interval, p_rows_staged integer, p_rows_inserted integer, p_rows_updated integer,
    p_rows_history integer, p_rows_deleted integer, p_rows_reinstated integer, p_rows_unchanged integer,
    p_last_modified_at timestamptz, p_error_summary text, p_error_detail text, p_cancel_msg text)
LANGUAGE plpgsql AS $$
DECLARE
  v_result text;
BEGIN
  UPDATE etl.load
     SET execution_result = COALESCE(NULLIF(p_execution_result, ''), execution_result),
         execution_end_at = COALESCE(p_execution_end_at, clock_timestamp()),
         duration_fetch = COALESCE(p_duration_fetch, duration_fetch),
         duration_copy = COALESCE(p_duration_copy, duration_copy),
         rows_staged = COALESCE(p_rows_staged, rows_staged),
         rows_inserted = COALESCE(p_rows_inserted, rows_inserted),
         rows_updated = COALESCE(p_rows_updated, rows_updated),
         rows_history = COALESCE(p_rows_history, rows_history),
         rows_deleted = COALESCE(p_rows_deleted, rows_deleted),
         rows_reinstated = COALESCE(p_rows_reinstated, rows_reinstated),
         rows_unchanged = COALESCE(p_rows_unchanged, rows_unchanged),
         last_modified_at = COALESCE(p_last_modified_at, last_modified_at),
         error_summary = COALESCE(p_error_summary, error_summary),
         error_detail = COALESCE(p_error_detail, error_detail),
         cancel_msg = COALESCE(p_cancel_msg, cancel_msg)
   WHERE load_id = p_load_id
  RETURNING execution_result INTO v_result;
  -- A load that did not reach the lake leaves no staged rows behind.
  IF v_result IS DISTINCT FROM 'Success' THEN
    PERFORM etl.purge_staged(p_load_id);
  END IF;
END $$;

CREATE OR REPLACE PROCEDURE etl.model_refresh_sync(
    p_batch_load_id bigint, p_model_refresh_request_id text, p_execution_trigger text, p_model_refresh_result text,
    p_model_refresh_begin_at timestamptz, p_model_refresh_end_at timestamptz,
    p_model_refresh_cancelled_at timestamptz, p_model_data_refresh_begin_at timestamptz,
    p_model_data_refresh_end_at timestamptz, p_model_query_refresh_begin_at timestamptz,
    p_model_query_refresh_end_at timestamptz, p_model_refresh_num_attempts integer)
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO etl.model_refresh AS m (batch_load_id, model_refresh_request_id, execution_trigger,
      model_refresh_result, model_refresh_begin_at, model_refresh_end_at, model_refresh_cancelled_at,
      model_data_refresh_begin_at, model_data_refresh_end_at, model_query_refresh_begin_at,
      model_query_refresh_end_at, model_refresh_num_attempts)
  VALUES (p_batch_load_id, COALESCE(p_model_refresh_request_id, ''), COALESCE(p_execution_trigger, ''),
          COALESCE(p_model_refresh_result, ''), p_model_refresh_begin_at, p_model_refresh_end_at,
          p_model_refresh_cancelled_at, p_model_data_refresh_begin_at, p_model_data_refresh_end_at,
          p_model_query_refresh_begin_at, p_model_query_refresh_end_at, COALESCE(p_model_refresh_num_attempts, 0))
  ON CONFLICT (batch_load_id, model_refresh_request_id) DO UPDATE
    SET execution_trigger = EXCLUDED.execution_trigger,
        model_refresh_result = EXCLUDED.model_refresh_result,
        model_refresh_begin_at = COALESCE(EXCLUDED.model_refresh_begin_at, m.model_refresh_begin_at),
        model_refresh_end_at = COALESCE(EXCLUDED.model_refresh_end_at, m.model_refresh_end_at),
        model_refresh_cancelled_at = COALESCE(EXCLUDED.model_refresh_cancelled_at, m.model_refresh_cancelled_at),
        model_data_refresh_begin_at = COALESCE(EXCLUDED.model_data_refresh_begin_at, m.model_data_refresh_begin_at),
        model_data_refresh_end_at = COALESCE(EXCLUDED.model_data_refresh_end_at, m.model_data_refresh_end_at),
        model_query_refresh_begin_at = COALESCE(EXCLUDED.model_query_refresh_begin_at, m.model_query_refresh_begin_at),
        model_query_refresh_end_at = COALESCE(EXCLUDED.model_query_refresh_end_at, m.model_query_refresh_end_at),
        model_refresh_num_attempts = EXCLUDED.model_refresh_num_attempts;
  UPDATE etl.batch_load
     SET model_refresh_begin_at = COALESCE(p_model_refresh_begin_at, model_refresh_begin_at),
         model_refresh_end_at = COALESCE(p_model_refresh_end_at, p_model_refresh_cancelled_at, model_refresh_end_at)
   WHERE batch_load_id = p_batch_load_id;
END $$;

-- Ends what a previous service instance left running: loads without an end
-- and batch loads without an end. Returns how many of each it closed.
CREATE OR REPLACE PROCEDURE etl.close_unfinished_batch_loads(INOUT p_num_batches_closed bigint,
                                                             INOUT p_num_loads_closed bigint)
LANGUAGE plpgsql AS $$
DECLARE
  v_ids bigint[];
BEGIN
  WITH closed AS (
    UPDATE etl.load
       SET execution_result = 'Failed',
           execution_end_at = clock_timestamp(),
           error_summary = 'Load closed unfinished at service start',
           error_detail = 'The service instance running this load stopped before the load ended'
     WHERE execution_end_at IS NULL
    RETURNING load_id)
  SELECT array_agg(load_id) INTO v_ids FROM closed;
  p_num_loads_closed := COALESCE(cardinality(v_ids), 0);
  PERFORM etl.purge_staged(id) FROM unnest(v_ids) id;
  UPDATE etl.batch_load
     SET batch_status = 'Ended',
         batch_result = CASE WHEN batch_status = 'Cancelling' THEN 'Cancelled' ELSE 'Failed' END,
         batch_end_at = clock_timestamp(),
         batch_error_summary = 'Batch load closed unfinished at service start',
         batch_error_detail = 'The service instance running this batch load stopped in state ' || batch_status
   WHERE batch_end_at IS NULL;
  GET DIAGNOSTICS p_num_batches_closed = ROW_COUNT;
END $$;

---------------------------------------------------------------------------
-- Views read by the status store.
---------------------------------------------------------------------------

-- Table counts of one batch load, from its loads and "No Change" results.
-- A table counts by its latest load in the batch; more than one load means
-- it was retried. Called per batch row, so a filter on the batch loads
-- (updated_at, batch_begin_at) limits the work.
CREATE OR REPLACE FUNCTION etl.batch_load_counts(p_batch_load_id bigint, p_include_extract_ids integer[])
RETURNS TABLE (num_tables bigint, num_success bigint, num_failed bigint, num_retry bigint,
               incomplete_extract_ids integer[])
LANGUAGE sql STABLE AS $$
  WITH latest AS (
    SELECT DISTINCT ON (l.sink_table_id) -l.sink_table_id AS extract_id, l.execution_result
      FROM etl.load l
     WHERE l.batch_load_id = p_batch_load_id
     ORDER BY l.sink_table_id, l.load_id DESC
  ), per_table AS (
    SELECT extract_id, execution_result FROM latest
    UNION ALL
    SELECT s.extract_id, s.execution_result
      FROM etl.sync_result s
     WHERE s.batch_load_id = p_batch_load_id
       AND NOT EXISTS (SELECT 1 FROM latest x WHERE x.extract_id = s.extract_id)
  )
  SELECT GREATEST(COALESCE(cardinality(p_include_extract_ids), 0), (SELECT count(*) FROM per_table)),
         (SELECT count(*) FROM per_table WHERE execution_result IN ('Success', 'No Change')),
         (SELECT count(*) FROM per_table WHERE execution_result IN ('Failed', 'Cancelled')),
         (SELECT count(*) FROM (SELECT 1 FROM etl.load l WHERE l.batch_load_id = p_batch_load_id
                                 GROUP BY l.sink_table_id HAVING count(*) > 1) r),
         ARRAY(SELECT i FROM unnest(COALESCE(p_include_extract_ids, '{}')) i
                WHERE NOT EXISTS (SELECT 1 FROM per_table p WHERE p.extract_id = i AND p.execution_result <> 'Running')
                ORDER BY i)
$$;

CREATE OR REPLACE VIEW etl.v_batch_load AS
SELECT b.batch_load_id,
       concat_ws(' ', NULLIF(b.batch_load_prefix, ''),
                 COALESCE(NULLIF(b.extra_configuration ->> 'sync_method', ''), 'Batch'),
                 s.load_scope, 'load:',
                 format('%s of %s tables succeeded', c.num_success, c.num_tables),
                 CASE WHEN c.num_failed > 0 THEN format('(%s failed)', c.num_failed) END) AS batch_summary,
       b.batch_load_id = (SELECT max(batch_load_id) FROM etl.batch_load) AS is_latest,
       b.batch_load_id = (SELECT max(batch_load_id) FROM etl.batch_load WHERE batch_result = 'Success')
         AS is_latest_success,
       b.load_scope_id::integer AS load_scope_id,
       s.load_scope,
       b.extra_configuration ->> 'execution_trigger' AS execution_trigger,
       b.extra_configuration ->> 'sync_method' AS sync_method,
       CASE WHEN jsonb_typeof(b.extra_configuration -> 'num_workers') = 'number'
            THEN (b.extra_configuration ->> 'num_workers')::numeric::integer END AS num_workers,
       b.include_extract_ids,
       b.no_change_extract_ids,
       NULLIF(c.incomplete_extract_ids, '{}') AS incomplete_extract_ids,
       COALESCE(b.batch_result, b.batch_status) AS batch_result,
       b.batch_status,
       b.queued_at,
       b.batch_begin_at,
       b.batch_end_at,
       b.batch_end_at - b.batch_begin_at AS batch_duration,
       b.model_refresh_begin_at,
       b.model_refresh_end_at,
       b.batch_error_summary,
       b.batch_error_detail,
       b.cancel_msg,
       -- A batch load changes whenever one of its loads or results does. Read
       -- here rather than written by triggers, so that loads never lock
       -- their batch load row (a running lake load and the ending of its
       -- batch would otherwise wait for each other).
       GREATEST(b.updated_at,
                (SELECT max(l.updated_at) FROM etl.load l WHERE l.batch_load_id = b.batch_load_id),
                (SELECT max(r.updated_at) FROM etl.sync_result r WHERE r.batch_load_id = b.batch_load_id))
         AS updated_at,
       b.created_by,
       b.created_by_user,
       c.num_tables,
       c.num_success,
       c.num_failed,
       c.num_retry,
       GREATEST(c.num_tables - c.num_success - c.num_failed, 0)::integer AS num_incomplete,
       CASE WHEN c.num_tables > 0 THEN round(100.0 * c.num_success / c.num_tables, 2) END AS perc_success
  FROM etl.batch_load b
 CROSS JOIN LATERAL etl.batch_load_counts(b.batch_load_id, b.include_extract_ids) c
  LEFT JOIN etl.load_scope s ON s.load_scope_id = b.load_scope_id;

-- One row per table sync: every load, and every "No Change" result of a
-- batch load (those have no load_id).
CREATE OR REPLACE VIEW etl.v_sync AS
SELECT l.sync_id,
       l.load_id,
       l.batch_load_id,
       -l.sink_table_id AS extract_id,
       COALESCE(e.api_name, 'table ' || l.sink_table_id) AS source_table,
       'bc.' || COALESCE(e.db_table_name, 'table_' || l.sink_table_id) AS sink_table,
       l.load_scope,
       l.execution_result,
       l.execution_begin_at,
       l.execution_end_at,
       date_trunc('second', COALESCE(l.execution_end_at, clock_timestamp()) - l.execution_begin_at)::text
         AS execution_duration,
       CASE WHEN l.execution_end_at IS NULL THEN
         l.execution_begin_at + (SELECT avg(p.execution_end_at - p.execution_begin_at)
                                   FROM (SELECT execution_end_at, execution_begin_at FROM etl.load p
                                          WHERE p.sink_table_id = l.sink_table_id AND p.execution_result = 'Success'
                                          ORDER BY p.load_id DESC LIMIT 5) p)
       END AS expected_complete_at,
       l.load_id = (SELECT max(x.load_id) FROM etl.load x WHERE x.sink_table_id = l.sink_table_id) AS is_latest,
       l.load_id = (SELECT max(x.load_id) FROM etl.load x
                     WHERE x.sink_table_id = l.sink_table_id AND x.execution_result = 'Success') AS is_latest_success,
       l.uri_query,
       l.prior_modified_at,
       l.last_modified_at,
       l.rows_staged,
       l.rows_inserted,
       l.rows_updated,
       l.rows_history,
       l.rows_deleted,
       l.rows_reinstated,
       l.rows_unchanged,
       (SELECT count(*) FROM etl.row_error r WHERE r.load_id = l.load_id)::integer AS rows_errored,
       l.error_summary,
       l.error_detail,
       l.subsequent_no_rows,
       l.no_rows_available_at,
       l.updated_at,
       l.enqueued_at,
       l.dequeued_at,
       l.file_path,
       l.variables,
       l.created_by,
       l.created_by_user,
       l.duration_fetch,
       l.duration_copy,
       l.duration_lake
  FROM etl.load l
  LEFT JOIN etl.extract e ON e.sink_table_id = l.sink_table_id
UNION ALL
SELECT s.sync_id,
       NULL, s.batch_load_id, s.extract_id,
       COALESCE(e.api_name, 'table ' || -s.extract_id),
       'bc.' || COALESCE(e.db_table_name, 'table_' || -s.extract_id),
       b.load_scope_id, s.execution_result, s.created_at, s.created_at, '00:00:00', NULL,
       false, false, '', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, '', '', 0, s.created_at, s.updated_at,
       NULL, NULL, '', NULL, b.created_by, b.created_by_user, NULL, NULL, NULL
  FROM etl.sync_result s
  JOIN etl.batch_load b USING (batch_load_id)
  LEFT JOIN etl.extract e ON e.extract_id = s.extract_id;

CREATE OR REPLACE VIEW etl.v_option AS
SELECT list_name, option_name, option_action, display_order
  FROM etl.option
 ORDER BY list_name, display_order;

CREATE OR REPLACE VIEW etl.table_sync_status AS
SELECT e.extract_id AS table_id,
       initcap(replace(e.api_name, '_', ' ')) AS source_table_name,
       e.api_name AS source_table,
       e.db_table_name AS sink_table_name,
       'bc.' || e.db_table_name AS sink_table,
       e.num_to_sync,
       e.last_notified_at,
       ok.execution_end_at AS last_synced_at,
       (COALESCE(ok.rows_inserted, 0) + COALESCE(ok.rows_updated, 0) + COALESCE(ok.rows_deleted, 0)
         + COALESCE(ok.rows_reinstated, 0)) AS last_sync_rows_modified,
       last.batch_load_id AS last_batch_load_id,
       last.load_id AS last_load_id,
       CASE WHEN last.execution_result <> 'Success' THEN last.error_summary END AS last_error_summary,
       CASE WHEN last.execution_result <> 'Success' THEN last.error_detail END AS last_error_detail
  FROM etl.extract e
  LEFT JOIN LATERAL (SELECT * FROM etl.load l WHERE l.sink_table_id = e.sink_table_id
                      ORDER BY l.load_id DESC LIMIT 1) last ON true
  LEFT JOIN LATERAL (SELECT * FROM etl.load l WHERE l.sink_table_id = e.sink_table_id
                       AND l.execution_result = 'Success'
                      ORDER BY l.load_id DESC LIMIT 1) ok ON true;
