-- Rows of the wide source tables take a few kilobytes, more than the size
-- above which PostgreSQL tries to shrink a row by compressing its columns one
-- at a time, largest first, until it fits. With a hundred and more columns that
-- search cost more than all other work of storing the row, in staging and in
-- the lake alike, and saved little: the columns are short. Rows are now kept
-- whole up to the largest size a page holds; larger ones are still compressed
-- and moved out of line. The data does not change, only how it is stored.
CREATE OR REPLACE FUNCTION etl.keep_rows_whole(p_table regclass)
RETURNS void
LANGUAGE plpgsql AS $fn$
BEGIN
  EXECUTE format('ALTER TABLE %s SET (toast_tuple_target = 8160)', p_table);
END $fn$;

DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT c.oid::regclass AS t
             FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname IN ('q', 'bc', 'bc_history') AND c.relkind = 'r' LOOP
    PERFORM etl.keep_rows_whole(r.t);
  END LOOP;
END $$;

-- Tables defined from now on are stored the same way.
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
