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
