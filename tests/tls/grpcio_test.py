"""Python grpcio (the C-core gRPC) over TLS against the fake service, run under
tests/tls/with_tls_server.sh: a channel trusting the throwaway CA reaches a
unary procedure and a stream; one trusting the system's roots or an unrelated
CA is unavailable. With MTLS=1 (the server run with --mtls) the channel
presents the client certificate, and a channel without one, or with a
certificate from the unrelated CA, is refused."""
import os
import sys
import tempfile
import unittest

import grpc
from grpc_tools import protoc

GEN = tempfile.mkdtemp(prefix="tarnway-grpcio-")
if protoc.main(["protoc", f"-I{os.environ['PROTO_DIR']}", f"-I{os.path.dirname(protoc.__file__)}/_proto",
                f"--python_out={GEN}", f"--grpc_python_out={GEN}", "etl_load/v1/etl_load.proto"]) != 0:
    sys.exit("protoc failed")
sys.path.insert(0, GEN)
from etl_load.v1 import etl_load_pb2 as pb  # noqa: E402
from etl_load.v1 import etl_load_pb2_grpc as pb_grpc  # noqa: E402

CERTS = os.environ["CERTS"]
TARGET = os.environ["ADDR"]
MTLS = os.environ.get("MTLS") == "1"


def read(name):
    with open(os.path.join(CERTS, name), "rb") as f:
        return f.read()


def credentials(roots="ca.pem", client=None):
    kw = {"root_certificates": read(roots) if roots else None}
    if client:
        kw.update(private_key=read(client + ".key"), certificate_chain=read(client + ".pem"))
    return grpc.ssl_channel_credentials(**kw)


def call(creds):
    with grpc.secure_channel(TARGET, creds) as ch:
        stub = pb_grpc.EtlLoadServiceStub(ch)
        unary = stub.EtlRunOption(pb.EtlRunOptionRequest(created_by_user="tls"), timeout=10)
        req = pb.EtlBatchLoadRequest()
        req.since_time.seconds = 3
        stream = [m.batch_load_id for m in stub.EtlBatchLoad(req, timeout=10)]
        return unary.options[0].option_name, stream


class TlsTest(unittest.TestCase):
    def test_trusting_the_ca(self):
        client = "client" if MTLS else None
        self.assertEqual(call(credentials(client=client)), ("tls", [1, 2, 3]))

    def test_refused(self):
        cases = [("system roots", credentials(roots=None)), ("unrelated CA", credentials(roots="stranger-ca.pem"))]
        if MTLS:
            cases += [("no client certificate", credentials()),
                      ("client certificate of an unrelated CA", credentials(client="stranger-client"))]
        for name, creds in cases:
            with self.subTest(name):
                with self.assertRaises(grpc.RpcError) as cm:
                    call(creds)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.UNAVAILABLE, cm.exception.details())


if __name__ == "__main__":
    unittest.main(verbosity=2)
