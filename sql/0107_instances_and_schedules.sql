-- Several service instances against one database, and the built-in schedules.
--
-- A live instance holds the session-level advisory lock
-- (etl.instance_lock_class(), instance_no) on a connection of its own for as
-- long as it runs, so "is its owner alive?" is a question PostgreSQL answers
-- even after a crash: the lock goes with the session. The instance that runs
-- a batch load holds (etl.run_lock_class(), 0) from its start to its end, so
-- batch loads against one database never overlap.

CREATE FUNCTION etl.instance_lock_class() RETURNS integer IMMUTABLE LANGUAGE sql AS $$ SELECT 727001 $$;
CREATE FUNCTION etl.run_lock_class() RETURNS integer IMMUTABLE LANGUAGE sql AS $$ SELECT 727002 $$;

CREATE TABLE etl.instance (
  instance_no integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  instance_id text NOT NULL,  -- "<host>:<pid>:<start time>"
  host text NOT NULL,
  pid integer NOT NULL,
  started_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  updated_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE TRIGGER instance_touch BEFORE UPDATE ON etl.instance FOR EACH ROW EXECUTE FUNCTION etl.touch_updated_at();

ALTER TABLE etl.batch_load
  ADD COLUMN instance_no integer REFERENCES etl.instance,
  -- A cancel asked for through another instance, waiting for the owner to act on it.
  ADD COLUMN cancel_request_msg text;
CREATE INDEX batch_load_unended ON etl.batch_load (instance_no) WHERE batch_end_at IS NULL;

-- Whether the instance's lock is held, that is whether it runs.
CREATE FUNCTION etl.instance_alive(p_instance_no integer) RETURNS boolean STABLE LANGUAGE sql AS $$
  SELECT p_instance_no IS NOT NULL AND EXISTS (
    SELECT 1 FROM pg_locks l
     WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2
       AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())
       AND l.classid = etl.instance_lock_class()::oid AND l.objid = p_instance_no::oid)
$$;

-- Records an instance and takes its lock on the calling session.
CREATE PROCEDURE etl.instance_register(p_instance_id text, p_host text, p_pid integer, p_started_at timestamptz,
                                       INOUT p_instance_no integer)
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO etl.instance (instance_id, host, pid, started_at)
  VALUES (p_instance_id, p_host, p_pid, p_started_at)
  RETURNING instance_no INTO p_instance_no;
  PERFORM pg_advisory_lock(etl.instance_lock_class(), p_instance_no);
END $$;

-- etl.batch_load_new, with the instance that owns the batch load, in one call.
CREATE PROCEDURE etl.batch_load_new_owned(
    p_batch_load_prefix text, p_load_scope integer, p_initiator text, p_source_table_ids integer[],
    p_batch_begin_at timestamptz, p_extra_configuration text, p_instance_no integer, INOUT p_batch_load_id bigint)
LANGUAGE plpgsql AS $$
BEGIN
  CALL etl.batch_load_new(p_batch_load_prefix, p_load_scope, p_initiator, p_source_table_ids, p_batch_begin_at,
                          p_extra_configuration, p_batch_load_id);
  UPDATE etl.batch_load SET instance_no = p_instance_no WHERE batch_load_id = p_batch_load_id;
END $$;

-- Ends the batch loads `p_ids` (and loads without a batch load, when
-- `p_batchless`) that a stopped instance left unfinished, with their
-- unfinished loads, as closed unfinished `p_when`; a cancel asked for them
-- makes them Cancelled. Returns how many of each it closed.
CREATE PROCEDURE etl.close_left_unfinished(p_ids bigint[], p_batchless boolean, p_when text,
                                           INOUT p_num_batches_closed bigint, INOUT p_num_loads_closed bigint)
LANGUAGE plpgsql AS $$
DECLARE
  v_ids bigint[];
BEGIN
  WITH closed AS (
    UPDATE etl.load
       SET execution_result = 'Failed',
           execution_end_at = clock_timestamp(),
           error_summary = 'Load closed unfinished ' || p_when,
           error_detail = 'The service instance running this load stopped before the load ended'
     WHERE execution_end_at IS NULL AND (batch_load_id = ANY (p_ids) OR (p_batchless AND batch_load_id IS NULL))
    RETURNING load_id)
  SELECT array_agg(load_id) INTO v_ids FROM closed;
  p_num_loads_closed := COALESCE(cardinality(v_ids), 0);
  PERFORM etl.purge_staged(id) FROM unnest(v_ids) id;
  UPDATE etl.batch_load
     SET batch_status = 'Ended',
         batch_result = CASE WHEN batch_status = 'Cancelling' OR cancel_request_msg IS NOT NULL THEN 'Cancelled'
                             ELSE 'Failed' END,
         cancel_msg = CASE WHEN cancel_msg = '' THEN COALESCE(cancel_request_msg, '') ELSE cancel_msg END,
         batch_end_at = clock_timestamp(),
         batch_error_summary = 'Batch load closed unfinished ' || p_when,
         batch_error_detail = 'The service instance running this batch load stopped in state ' || batch_status
   WHERE batch_load_id = ANY (p_ids) AND batch_end_at IS NULL;
  GET DIAGNOSTICS p_num_batches_closed = ROW_COUNT;
END $$;

-- Ends what instances that no longer run left unfinished; the batch loads of
-- a live instance (another one sharing the database) are left alone.
CREATE OR REPLACE PROCEDURE etl.close_unfinished_batch_loads(INOUT p_num_batches_closed bigint,
                                                             INOUT p_num_loads_closed bigint)
LANGUAGE plpgsql AS $$
DECLARE
  v_orphans bigint[] := ARRAY(SELECT batch_load_id FROM etl.batch_load
                               WHERE batch_end_at IS NULL AND NOT etl.instance_alive(instance_no));
BEGIN
  CALL etl.close_left_unfinished(v_orphans, true, 'at service start', p_num_batches_closed, p_num_loads_closed);
END $$;

-- A cancel asked of instance p_instance_no for a batch load. p_state:
-- 'missing', 'ended', 'sent' (another live instance owns it: the request is
-- recorded for it, p_owner names it) or 'here' (the caller cancels it itself).
CREATE PROCEDURE etl.batch_load_request_cancel(p_batch_load_id bigint, p_instance_no integer, p_cancel_msg text,
                                               INOUT p_state text, INOUT p_owner text)
LANGUAGE plpgsql AS $$
DECLARE
  b etl.batch_load;
BEGIN
  SELECT * INTO b FROM etl.batch_load WHERE batch_load_id = p_batch_load_id FOR UPDATE;
  IF NOT FOUND THEN
    p_state := 'missing';
  ELSIF b.batch_end_at IS NOT NULL THEN
    p_state := 'ended';
  ELSIF b.instance_no IS DISTINCT FROM p_instance_no AND etl.instance_alive(b.instance_no) THEN
    UPDATE etl.batch_load SET cancel_request_msg = COALESCE(cancel_request_msg, p_cancel_msg)
     WHERE batch_load_id = p_batch_load_id;
    p_state := 'sent';
    SELECT instance_id INTO p_owner FROM etl.instance WHERE instance_no = b.instance_no;
  ELSE
    p_state := 'here';
  END IF;
END $$;

-- Due times of the built-in schedules: the first instance to claim one runs it.
CREATE TABLE etl.schedule_fire (
  load_scope_id smallint NOT NULL,
  due_at timestamptz NOT NULL,
  instance_no integer REFERENCES etl.instance,
  batch_load_id bigint REFERENCES etl.batch_load,
  outcome text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  updated_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (load_scope_id, due_at)
);
CREATE TRIGGER schedule_fire_touch BEFORE UPDATE ON etl.schedule_fire FOR EACH ROW EXECUTE FUNCTION etl.touch_updated_at();

-- Whether a batch load of the scope is queued or running on a live instance.
CREATE FUNCTION etl.load_scope_busy(p_load_scope integer) RETURNS boolean STABLE LANGUAGE sql AS $$
  SELECT EXISTS (SELECT 1 FROM etl.batch_load
                  WHERE batch_end_at IS NULL AND load_scope_id = p_load_scope AND etl.instance_alive(instance_no))
$$;

-- When the last successful batch load of the scope began; NULL when none did.
CREATE FUNCTION etl.last_success_at(p_load_scope integer) RETURNS timestamptz STABLE LANGUAGE sql AS $$
  SELECT max(batch_begin_at) FROM etl.batch_load WHERE batch_result = 'Success' AND load_scope_id = p_load_scope
$$;

-- Closes one batch load whose owner no longer runs (and its unfinished
-- loads), as a start does; another instance's keeper calls it so that a dead
-- instance's batch load does not show as running until some instance starts.
CREATE PROCEDURE etl.close_orphaned_batch_load(p_batch_load_id bigint, INOUT p_closed boolean)
LANGUAGE plpgsql AS $$
DECLARE
  b etl.batch_load;
  v_batches bigint;
  v_loads bigint;
BEGIN
  p_closed := false;
  SELECT * INTO b FROM etl.batch_load WHERE batch_load_id = p_batch_load_id FOR UPDATE;
  IF NOT FOUND OR b.batch_end_at IS NOT NULL OR b.instance_no IS NULL OR etl.instance_alive(b.instance_no) THEN
    RETURN;
  END IF;
  CALL etl.close_left_unfinished(ARRAY[p_batch_load_id], false, 'after its service instance stopped', v_batches,
                                 v_loads);
  p_closed := true;
END $$;
