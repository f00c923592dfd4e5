"""Python grpcio (the C-core gRPC) against the real service: unary and
server-streaming procedures, gzip in both directions and deadlines. Runs under
tests/service/with_service.sh (BASE_URL, PGCONN) with PROTO_DIR set."""
import os
import subprocess
import sys
import tempfile
import unittest

import grpc
from grpc_tools import protoc

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = tempfile.mkdtemp(prefix="tarnway-grpcio-")
if protoc.main(["protoc", f"-I{os.environ['PROTO_DIR']}", f"-I{os.path.dirname(protoc.__file__)}/_proto",
                f"--python_out={GEN}", f"--grpc_python_out={GEN}", "etl_load/v1/etl_load.proto"]) != 0:
    sys.exit("protoc failed")
sys.path.insert(0, GEN)
from etl_load.v1 import etl_load_pb2 as pb  # noqa: E402
from etl_load.v1 import etl_load_pb2_grpc as pb_grpc  # noqa: E402

from google.protobuf.timestamp_pb2 import Timestamp  # noqa: E402


def ts(text):
    t = Timestamp()
    t.FromJsonString(text)
    return t


class GrpcioTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["psql", os.environ["PGCONN"], "-v", "ON_ERROR_STOP=1", "-q", "-f",
                        os.path.join(HERE, "..", "service", "seed.sql")], check=True)
        target = os.environ["BASE_URL"].removeprefix("http://")
        cls.channels = {c: grpc.insecure_channel(target, compression=c)
                        for c in (grpc.Compression.NoCompression, grpc.Compression.Gzip)}

    @classmethod
    def tearDownClass(cls):
        for ch in cls.channels.values():
            ch.close()

    def test_unary(self):
        for compression, channel in self.channels.items():
            with self.subTest(compression=compression):
                stub = pb_grpc.EtlLoadServiceStub(channel)
                resp = stub.EtlBatchLoadBetween(
                    pb.EtlBatchLoadBetweenRequest(**{"from": ts("2000-01-01T00:00:00Z"), "to": ts("2100-01-01T00:00:00Z")}),
                    timeout=10)
                # Only the batch load that began is in the window.
                self.assertEqual(len(resp.batch_loads), 1)
                self.assertEqual(resp.batch_loads[0].created_by_user, "ann")
                opts = stub.EtlRunOption(pb.EtlRunOptionRequest(created_by_user="grpcio"), timeout=10)
                self.assertGreater(len(opts.tables), 0)

    def test_unknown_procedure(self):
        channel = self.channels[grpc.Compression.Gzip]
        with self.assertRaises(grpc.RpcError) as cm:
            channel.unary_unary("/etl_load.v1.EtlLoadService/NoSuchProcedure")(b"", timeout=10)
        # A gRPC status of its own, not an HTTP 404 the client maps to a code.
        self.assertEqual(cm.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        self.assertEqual(cm.exception.details(), "unknown procedure /etl_load.v1.EtlLoadService/NoSuchProcedure")

    def test_stream_until_deadline(self):
        # The stream polls on after the rows it found: the client's deadline ends it.
        for compression, channel in self.channels.items():
            with self.subTest(compression=compression):
                stub = pb_grpc.EtlLoadServiceStub(channel)
                call = stub.EtlBatchLoad(pb.EtlBatchLoadRequest(), timeout=2)
                got = []
                with self.assertRaises(grpc.RpcError) as cm:
                    for msg in call:
                        got.append(msg.batch_load_id)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
                self.assertEqual(len(got), 2)
                loads = stub.EtlLoad(pb.EtlLoadRequest(), timeout=2)
                n = 0
                with self.assertRaises(grpc.RpcError) as cm:
                    for msg in loads:
                        n += 1
                        self.assertTrue(msg.source_table)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
                self.assertGreaterEqual(n, 2)

    def test_stream_cancel_by_client(self):
        stub = pb_grpc.EtlLoadServiceStub(self.channels[grpc.Compression.Gzip])
        call = stub.EtlBatchLoad(pb.EtlBatchLoadRequest(), timeout=30)
        first = next(call)
        self.assertGreater(first.batch_load_id, 0)
        call.cancel()
        self.assertEqual(call.code(), grpc.StatusCode.CANCELLED)

    def test_expired_deadline(self):
        stub = pb_grpc.EtlLoadServiceStub(self.channels[grpc.Compression.NoCompression])
        with self.assertRaises(grpc.RpcError) as cm:
            stub.EtlRunOption(pb.EtlRunOptionRequest(created_by_user="x"), timeout=0.000001)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)


if __name__ == "__main__":
    unittest.main(verbosity=2)
