"""Opens N connections to a TLS port that either say nothing ("silent") or
send their ClientHello and stall ("hello"), holds them, closes them, and
prints the server's resident memory (MB) before, while held and 6 s after."""
import json, resource, socket, ssl, sys, time

mode, port, n, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 1000, n + 1000))


def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return round(int(line.split()[1]) / 1024, 1)


ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
start = rss()
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "hello":
        s.setblocking(False)
        s = ctx.wrap_socket(s, do_handshake_on_connect=False, server_hostname="localhost")
        try:
            s.do_handshake()
        except ssl.SSLWantReadError:
            pass
    held.append(s)
time.sleep(2)
peak = rss()
for s in held:
    s.close()
time.sleep(6)
print(json.dumps({"pattern": mode, "connections": n, "rss_start_mb": start, "rss_held_mb": peak, "rss_6s_after_mb": rss()}))
