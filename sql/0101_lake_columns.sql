-- A column leaves a catalogue table. It goes from the staging table and both
-- lake tables together, and only while no row of bc.<table> or
-- bc_history.<table> holds a value there and nothing else uses it. A column
-- that holds values stays in all three (a notice says so): dropping it would
-- lose data, and keeping it in staging keeps the lake load whole, since loads
-- then stage it empty and an updated row's old value moves to history as
-- every other column's does.
CREATE OR REPLACE FUNCTION etl.lake_drop_column(p_table text, p_column text)
RETURNS void
LANGUAGE plpgsql AS $fn$
DECLARE
  v_rel text;
  v_held boolean;
BEGIN
  FOREACH v_rel IN ARRAY ARRAY[format('bc.%I', p_table), format('bc_history.%I', p_table)] LOOP
    IF to_regclass(v_rel) IS NOT NULL AND EXISTS (
         SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass(v_rel) AND attname = p_column AND NOT attisdropped) THEN
      EXECUTE format('SELECT EXISTS (SELECT 1 FROM %s WHERE %I IS NOT NULL)', v_rel, p_column) INTO v_held;
      IF v_held THEN
        RAISE NOTICE 'column %.% holds values in the lake: kept', p_table, p_column;
        RETURN;
      END IF;
    END IF;
  END LOOP;
  BEGIN
    FOREACH v_rel IN ARRAY ARRAY[format('q.%I', 'bc_' || p_table), format('bc.%I', p_table),
                                 format('bc_history.%I', p_table)] LOOP
      IF to_regclass(v_rel) IS NOT NULL THEN
        EXECUTE format('ALTER TABLE %s DROP COLUMN IF EXISTS %I', v_rel, p_column);
      END IF;
    END LOOP;
  EXCEPTION WHEN dependent_objects_still_exist THEN
    RAISE NOTICE 'column %.% is used by other objects: kept', p_table, p_column;
  END;
END $fn$;
