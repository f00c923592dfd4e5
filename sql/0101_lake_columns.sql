-- A column leaves a catalogue table. Staging drops it at once: staged rows
-- are only ever waiting for their load. The lake, bc.<table> and
-- bc_history.<table> together, drops it only while no row in either has a
-- value there and nothing else uses it; otherwise the column stays and a
-- notice says so, since dropping it would lose data. A lake column that
-- stays is left alone by lake loads (they move the staged columns only).
CREATE OR REPLACE FUNCTION etl.lake_drop_column(p_table text, p_column text)
RETURNS void
LANGUAGE plpgsql AS $fn$
DECLARE
  v_rels text[] := ARRAY[format('bc.%I', p_table), format('bc_history.%I', p_table)];
  v_rel text;
  v_present text[] := '{}';
  v_held boolean;
BEGIN
  IF to_regclass(format('q.%I', 'bc_' || p_table)) IS NOT NULL THEN
    EXECUTE format('ALTER TABLE q.%I DROP COLUMN IF EXISTS %I', 'bc_' || p_table, p_column);
  END IF;
  FOREACH v_rel IN ARRAY v_rels LOOP
    IF to_regclass(v_rel) IS NOT NULL AND EXISTS (
         SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass(v_rel) AND attname = p_column AND NOT attisdropped) THEN
      v_present := v_present || v_rel;
      EXECUTE format('SELECT EXISTS (SELECT 1 FROM %s WHERE %I IS NOT NULL)', v_rel, p_column) INTO v_held;
      IF v_held THEN
        RAISE NOTICE 'lake column %.% holds values: kept', p_table, p_column;
        RETURN;
      END IF;
    END IF;
  END LOOP;
  BEGIN
    FOREACH v_rel IN ARRAY v_present LOOP
      EXECUTE format('ALTER TABLE %s DROP COLUMN %I', v_rel, p_column);
    END LOOP;
  EXCEPTION WHEN dependent_objects_still_exist THEN
    RAISE NOTICE 'lake column %.% is used by other objects: kept', p_table, p_column;
  END;
END $fn$;
