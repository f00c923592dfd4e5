-- The prior modification time of many tables in one call, each answered as
-- etl.find_prior_modified_at answers it: a run asks for all its tables before
-- they start instead of making one round trip per table.
CREATE OR REPLACE FUNCTION etl.find_prior_modified_at_all(p_sink_table_ids bigint[], p_uri_base text)
RETURNS TABLE (sink_table_id bigint, prior_modified_at timestamptz)
LANGUAGE sql STABLE AS $$
  SELECT t.id,
         (SELECT l.last_modified_at
            FROM etl.load l
           WHERE l.sink_table_id = t.id
             AND l.uri_base = COALESCE(p_uri_base, '')
             AND l.execution_result = 'Success'
           ORDER BY l.load_id DESC
           LIMIT 1)
    FROM unnest(p_sink_table_ids) AS t(id)
$$;

-- The result of several tables of a batch load at once, recorded as one call
-- of etl.sync_result_update per id would record it (an id given twice counts
-- twice), in a few set-based statements instead of three per table.
CREATE OR REPLACE PROCEDURE etl.sync_result_update_all(p_batch_load_id bigint, p_extract_ids integer[],
                                                       p_execution_result text)
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO etl.sync_result (batch_load_id, extract_id, execution_result)
  SELECT DISTINCT p_batch_load_id, id, COALESCE(p_execution_result, '') FROM unnest(p_extract_ids) id
  ON CONFLICT (batch_load_id, extract_id) DO UPDATE SET execution_result = EXCLUDED.execution_result;
  IF p_execution_result = 'No Change' THEN
    UPDATE etl.batch_load
       SET no_change_extract_ids = ARRAY(SELECT DISTINCT unnest(COALESCE(no_change_extract_ids, '{}') || p_extract_ids)
                                         ORDER BY 1)
     WHERE batch_load_id = p_batch_load_id;
    -- Each table's latest load is still its current state: count the empty reads since.
    UPDATE etl.load l
       SET subsequent_no_rows = l.subsequent_no_rows + t.n,
           no_rows_available_at = clock_timestamp()
      FROM (SELECT id, count(*) AS n FROM unnest(p_extract_ids) id GROUP BY id) t
     WHERE l.load_id = (SELECT max(m.load_id) FROM etl.load m WHERE m.sink_table_id = -t.id);
  END IF;
END $$;
