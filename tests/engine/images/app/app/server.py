"""What each application image does on start (APP_ROLE, and NODE_ROLE for
manager-api): check that its database and Redis answer with the configured
credentials, then write /opt/app/healthcheck.txt, and serve where the
balancer sends requests. A misconfiguration stops the container with a
message instead of leaving it half up."""
import http.server, json, os, signal, socket, sys, time, uuid

sys.path.insert(0, "/opt/app")
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
ROLE = os.environ.get("APP_ROLE", "")
HEALTH = "/opt/app/healthcheck.txt"
HEALTH_MODE = os.environ.get("APP_HEALTH", "ok")


def die(msg):
    print(f"{ROLE} stand-in: {msg}", file=sys.stderr, flush=True)
    sys.exit(1)


def retry(what, fn, limit=120):
    deadline = time.time() + limit
    while True:
        try:
            return fn()
        except Exception as e:  # noqa: BLE001
            if time.time() > deadline:
                die(f"{what}: {e}")
            time.sleep(1)


def db():
    import orm
    cur = orm.cursor("public")
    cur.execute("SELECT 1")


def redis():
    host, port, password = os.environ["REDIS_HOST"], int(os.environ["REDIS_PORT"]), os.environ["REDIS_PASS"]
    with socket.create_connection((host, port), timeout=5) as s:
        arg = password.encode()
        s.sendall(b"*2\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n*1\r\n$4\r\nPING\r\n" % (len(arg), arg))
        got = b""
        while got.count(b"\r\n") < 2:
            chunk = s.recv(256)
            if not chunk:
                break
            got += chunk
        if got != b"+OK\r\n+PONG\r\n":
            raise RuntimeError(f"redis respondeu {got!r}")


def healthy():
    if HEALTH_MODE == "never":
        print(f"{ROLE} stand-in: este build nunca fica healthy (APP_HEALTH=never)", file=sys.stderr, flush=True)
        return
    with open(HEALTH, "w") as f:
        f.write("ok\n")


def serve(port, routes):
    class H(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = routes.get(self.path.split("?")[0])
            if body is None:
                print(f"{ROLE} stand-in: pedido nao entendido: GET {self.path}", file=sys.stderr, flush=True)
                self.send_error(404)
                return
            data = body(self) if callable(body) else body
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, fmt, *a):
            pass

    http.server.ThreadingHTTPServer(("", port), H).serve_forever()


def tenants(handler):
    from tenants.models import Tenant
    rows = [t.slug for t in Tenant.objects.exclude(schema_name="public")]
    return json.dumps({"status": "ok", "tenants": rows,
                       "proto": handler.headers.get("X-Forwarded-Proto", "")}).encode()


if HEALTH_MODE not in ("ok", "never"):
    die(f"APP_HEALTH desconhecido: {HEALTH_MODE}")
if os.path.exists(HEALTH):
    os.unlink(HEALTH)
if ROLE == "manager-api":
    node = os.environ.get("NODE_ROLE")
    if node not in ("web", "task"):
        die(f"NODE_ROLE desconhecido: {node}")
    retry("banco de dados", db)
    retry("redis", redis)
    import manage_public  # noqa: F401  (public tables, as the framework's migrate)
    healthy()
    if node == "web":
        serve(8000, {"/api/health": tenants})
    signal.pause()
elif ROLE == "manager-frontend":
    healthy()
    serve(8080, {"/": b"<html><body>QOR Console</body></html>\n"})
elif ROLE == "worker-agent":
    u = os.environ.get("MANAGER_UUID_SERVER", "")
    try:
        uuid.UUID(u)
    except ValueError:
        die(f"MANAGER_UUID_SERVER invalido: {u!r}")
    if not os.environ.get("MANAGER_TENANT_SLUG"):
        die("MANAGER_TENANT_SLUG vazio")
    retry("banco de dados", db)
    retry("redis", redis)
    healthy()
    signal.pause()
elif ROLE == "alert-report":
    retry("banco de dados", db)
    retry("redis", redis)
    healthy()
    signal.pause()
else:
    die("APP_ROLE desconhecido")
