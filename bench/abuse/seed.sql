-- 3,000 failed loads, each with a 3 KB error detail: EtlLoadBetween over all
-- of time then answers about 10 MB.
TRUNCATE etl.row_error, etl.sync_result, etl.load, etl.batch_load RESTART IDENTITY CASCADE;
DO $$
DECLARE
  b bigint; l bigint; pm timestamptz;
  detail text := repeat('stack frame at module.function(line 42) failed: ', 64);
BEGIN
  CALL etl.batch_load_new('bench', 1, 'ann', ARRAY[-18], NULL, NULL, b);
  CALL etl.batch_load_began(b, NULL);
  FOR i IN 1..3000 LOOP
    CALL etl.load_began_earlier(b, 18, 1, NULL, 'https://bc.example/api/customer', pm, l);
    CALL etl.load_ended(l, 'Failed', NULL, '2 seconds', '1 second', 0, 0, 0, 0, 0, 0, 0, NULL,
                        'request failed', left(detail || i::text, 3072), NULL);
  END LOOP;
END $$;
