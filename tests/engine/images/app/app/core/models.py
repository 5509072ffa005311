import hashlib, os, uuid
import orm


class UUIDServer(orm.Model):
    table = "core_uuidserver"
    shared = False
    fields = {"uuid": "uuid NOT NULL"}

    def default(self, name):
        return str(uuid.uuid4())


class User(orm.Model):
    table = "auth_user"
    shared = False
    fields = {"username": "text UNIQUE NOT NULL", "email": "text NOT NULL", "password": "text NOT NULL",
              "is_superuser": "boolean NOT NULL", "is_staff": "boolean NOT NULL", "is_active": "boolean NOT NULL"}

    def default(self, name):
        return False if name.startswith("is_") else ""

    def set_password(self, raw):
        salt = os.urandom(12).hex()
        digest = hashlib.pbkdf2_hmac("sha256", raw.encode(), salt.encode(), 100000).hex()
        self.password = f"pbkdf2_sha256$100000${salt}${digest}"

    def check_password(self, raw):
        _, rounds, salt, digest = self.password.split("$")
        return hashlib.pbkdf2_hmac("sha256", raw.encode(), salt.encode(), int(rounds)).hex() == digest

    class _Manager(orm.Manager):
        def create_superuser(self, username, email, password):
            u = self.model(username=username, email=email, is_superuser=True, is_staff=True, is_active=True)
            u.set_password(password)
            u.save()
            return u

    objects = _Manager()


TENANT_TABLES = [UUIDServer, User]


def migrate_tenant(schema):
    for m in TENANT_TABLES:
        m.create_table(schema)
    cur = orm.cursor(schema)
    cur.execute("CREATE TABLE IF NOT EXISTS core_region (id serial PRIMARY KEY, name text UNIQUE NOT NULL)")
    cur.execute("CREATE TABLE IF NOT EXISTS core_license (id serial PRIMARY KEY, kind text UNIQUE NOT NULL)")
