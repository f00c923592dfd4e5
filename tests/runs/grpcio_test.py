"""Python grpcio against the real service and the simulator: a run started
and waited for, a refused one, and cancellation of a queued run and of an
unknown id. Runs under tests/runs/with_stack.sh with PROTO_DIR set."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import grpc
from grpc_tools import protoc

GEN = tempfile.mkdtemp(prefix="tarnway-grpcio-")
if protoc.main(["protoc", f"-I{os.environ['PROTO_DIR']}", f"-I{os.path.dirname(protoc.__file__)}/_proto",
                f"--python_out={GEN}", f"--grpc_python_out={GEN}", "etl_load/v1/etl_load.proto"]) != 0:
    sys.exit("protoc failed")
sys.path.insert(0, GEN)
from etl_load.v1 import etl_load_pb2 as pb  # noqa: E402
from etl_load.v1 import etl_load_pb2_grpc as pb_grpc  # noqa: E402


def q(sql):
    return subprocess.run(["psql", os.environ["PGCONN"], "-qAtc", sql], check=True, capture_output=True,
                          text=True).stdout.strip()


def faults(items):
    req = urllib.request.Request(os.environ["SIM_URL"] + "/_sim/faults", data=json.dumps({"faults": items}).encode(),
                                 method="POST")
    urllib.request.urlopen(req).read()


def ended(batch_load_id, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        r = q(f"SELECT batch_result FROM etl.batch_load WHERE batch_load_id = {batch_load_id} AND batch_end_at IS NOT NULL")
        if r:
            return r
        time.sleep(0.1)
    raise AssertionError(f"batch load {batch_load_id} did not end")


class GrpcioRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.channel = grpc.insecure_channel(os.environ["BASE_URL"].removeprefix("http://"))
        cls.stub = pb_grpc.EtlLoadServiceStub(cls.channel)

    def test_run_and_refusal(self):
        r = self.stub.EtlRun(pb.EtlRunRequest(action="CONCURRENT_WITH_RETRY", load_scope="full", created_by_user="py",
                                              include_table_ids=[-18, -23]), timeout=30)
        self.assertTrue(r.was_started, r.error)
        self.assertEqual(ended(r.batch_load_id), "Success")
        self.assertEqual(q(f"SELECT count(*) FROM etl.load WHERE batch_load_id = {r.batch_load_id}"), "2")
        bad = self.stub.EtlRun(pb.EtlRunRequest(action="concurrent", load_scope="full", include_table_ids=[7777777]),
                               timeout=30)
        self.assertFalse(bad.was_started)
        self.assertIn("no table matches", bad.error)

    def test_cancel_queued_and_unknown(self):
        faults([{"face": "bc", "target": "customer", "kind": "slow", "delay_ms": 3000}])
        try:
            first = self.stub.EtlRun(pb.EtlRunRequest(action="concurrent", load_scope="full", include_table_ids=[-18]))
            second = self.stub.EtlRun(pb.EtlRunRequest(action="concurrent", load_scope="full", include_table_ids=[-23]))
            c = self.stub.EtlCancel(pb.EtlCancelRequest(batch_load_id=second.batch_load_id))
            self.assertTrue(c.was_cancelled, c.cancel_error_message)
            self.assertEqual(ended(second.batch_load_id), "Cancelled")
            self.assertEqual(ended(first.batch_load_id), "Success")
        finally:
            faults([])
        c = self.stub.EtlCancel(pb.EtlCancelRequest(batch_load_id=123456789))
        self.assertFalse(c.was_cancelled)
        self.assertIn("does not exist", c.cancel_error_message)


if __name__ == "__main__":
    unittest.main(verbosity=2)
