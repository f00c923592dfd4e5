-- The lake: one generic, set-based mechanism that moves a load's staged rows
-- from q.bc_<table> into bc.<table> (current versions, keyed by source_uid)
-- and bc_history.<table> (every replaced version; a schema of its own, since
-- some table names end in _history themselves). Per table there is only
-- data: the staging table and one call of etl.lake_define, which creates the
-- lake tables and the procedure bc.load_<table> from the staging columns.

CREATE SCHEMA IF NOT EXISTS bc_history;

-- Current rows and history of a staged table, created or widened from the
-- staging table's columns (all but load_id), plus the procedure
-- bc.load_<p_table>. Registers the table in etl.extract when its sink table
-- id is given. Safe to call again after columns were added to the staging table.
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
  EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON q.%I (load_id)', 'bc_' || p_table || '_load_id', 'bc_' || p_table);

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

-- Moves the staged rows of one load into the lake and records the outcome on
-- etl.load. Never raises: a failure rolls back the lake changes, leaves the
-- staged rows in place and comes back as successful = false with the message.
--  * duplicates of a source_uid within the load: the latest modified_at wins;
--  * rows without a source_uid cannot be keyed: they go to etl.row_error;
--  * new keys are inserted; rows whose source_hash changed are updated and
--    their previous version goes to bc_history.<table>; equal hashes are left;
--  * rows marked deleted that come back are reinstated;
--  * a full (1) or differential (3) read marks the live rows it did not see
--    as deleted, unless the load lost rows to row errors (the read is then
--    not a complete picture of the source).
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
    PERFORM 1 FROM etl.load WHERE load_id = p_load_id FOR UPDATE;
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

    IF to_regclass('pg_temp.etl_lake_src') IS NOT NULL THEN
      DROP TABLE pg_temp.etl_lake_src;
    END IF;
    EXECUTE format('CREATE TEMP TABLE etl_lake_src ON COMMIT DROP AS '
                   'SELECT DISTINCT ON (source_uid) %s FROM %s WHERE load_id = %s AND source_uid <> '''' '
                   'ORDER BY source_uid, modified_at DESC NULLS LAST', v_cols, v_stage, p_load_id);
    GET DIAGNOSTICS n_staged = ROW_COUNT;
    ALTER TABLE etl_lake_src ADD PRIMARY KEY (source_uid);
    ANALYZE etl_lake_src;

    EXECUTE format('INSERT INTO etl.row_error (load_id, source_uid, error_summary, error_detail, row_content) '
                   'SELECT $1, '''', ''Row without source_uid not loaded into the lake'', '
                   '''The source row has no system id, so it cannot be matched to a lake row'', to_jsonb(t)::text '
                   'FROM %s t WHERE t.load_id = $1 AND COALESCE(t.source_uid, '''') = ''''', v_stage) USING p_load_id;
    GET DIAGNOSTICS n_nouid = ROW_COUNT;

    EXECUTE format('SELECT count(*) FILTER (WHERE b.etl_deleted_at IS NOT NULL), '
                   'count(*) FILTER (WHERE b.etl_deleted_at IS NULL AND b.source_hash IS DISTINCT FROM s.source_hash), '
                   'count(*) FILTER (WHERE b.etl_deleted_at IS NULL AND b.source_hash IS NOT DISTINCT FROM s.source_hash) '
                   'FROM %s b JOIN etl_lake_src s ON s.source_uid = b.source_uid', v_lake)
      INTO n_rein, n_upd, n_unch;

    EXECUTE format('INSERT INTO %s (%s, etl_load_id, etl_inserted_at, etl_updated_at, etl_deleted_at, '
                   'etl_deleted_load_id, etl_replaced_at, etl_replaced_by_load_id) '
                   'SELECT %s, b.etl_load_id, b.etl_inserted_at, b.etl_updated_at, b.etl_deleted_at, '
                   'b.etl_deleted_load_id, $2, $1 FROM %s b JOIN etl_lake_src s ON s.source_uid = b.source_uid '
                   'WHERE b.source_hash IS DISTINCT FROM s.source_hash', v_hist, v_cols, v_bcols, v_lake)
      USING p_load_id, v_now;
    GET DIAGNOSTICS n_hist = ROW_COUNT;

    EXECUTE format('UPDATE %s b SET %s, etl_load_id = $1, etl_updated_at = $2, etl_deleted_at = NULL, '
                   'etl_deleted_load_id = NULL FROM etl_lake_src s WHERE s.source_uid = b.source_uid '
                   'AND (b.source_hash IS DISTINCT FROM s.source_hash OR b.etl_deleted_at IS NOT NULL)',
                   v_lake, COALESCE(v_set || ', ', '') || 'source_uid = s.source_uid')
      USING p_load_id, v_now;

    EXECUTE format('INSERT INTO %s (%s, etl_load_id, etl_inserted_at, etl_updated_at) '
                   'SELECT %s, $1, $2, $2 FROM etl_lake_src s '
                   'WHERE NOT EXISTS (SELECT 1 FROM %s b WHERE b.source_uid = s.source_uid)',
                   v_lake, v_cols, v_scols, v_lake)
      USING p_load_id, v_now;
    GET DIAGNOSTICS n_ins = ROW_COUNT;

    SELECT count(*) INTO n_errs FROM etl.row_error WHERE load_id = p_load_id;
    IF p_load_scope IN (1, 3) AND n_staged > 0 AND n_errs = 0 THEN
      EXECUTE format('UPDATE %s b SET etl_deleted_at = $2, etl_deleted_load_id = $1, etl_updated_at = $2 '
                     'WHERE b.etl_deleted_at IS NULL '
                     'AND NOT EXISTS (SELECT 1 FROM etl_lake_src s WHERE s.source_uid = b.source_uid)', v_lake)
        USING p_load_id, v_now;
      GET DIAGNOSTICS n_del = ROW_COUNT;
    END IF;

    SELECT max(modified_at) INTO v_max_mod FROM etl_lake_src;
    EXECUTE format('SELECT count(*) FROM %s WHERE load_id = $1', v_stage) INTO n_total USING p_load_id;
    EXECUTE format('DELETE FROM %s WHERE load_id = $1', v_stage) USING p_load_id;
    DROP TABLE pg_temp.etl_lake_src;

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
