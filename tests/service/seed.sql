-- Two batch loads with loads, through the bookkeeping procedures.
TRUNCATE etl.row_error, etl.sync_result, etl.load, etl.batch_load RESTART IDENTITY CASCADE;
DO $$
DECLARE
  b1 bigint; b2 bigint; l bigint; pm timestamptz;
BEGIN
  CALL etl.batch_load_new('e2e', 1, 'ann', ARRAY[-18, -23], NULL, '{"max_concurrent": 4}', b1);
  CALL etl.batch_load_began(b1, NULL);
  CALL etl.load_began_earlier(b1, 18, 1, NULL, 'https://bc.example/api/customer', pm, l);
  CALL etl.load_ended(l, 'Success', NULL, '2 seconds', '1 second', 10, 10, 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
  CALL etl.load_began_earlier(b1, 23, 1, NULL, 'https://bc.example/api/vendor', pm, l);
  CALL etl.batch_load_new('e2e', 2, 'bob', ARRAY[-27], NULL, NULL, b2);
END $$;
