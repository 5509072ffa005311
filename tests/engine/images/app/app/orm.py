"""The part of the framework's model layer the provisioning scripts use:
managers with filter/exclude/first/create, save, and schema contexts, on
the PostgreSQL named by DB_HOST, DB_PORT, DB_NAME, DB_USER and DB_PASS."""
import contextlib, os
import psycopg2

_conn = None
_schemas = ["public"]


def connect():
    global _conn
    if _conn is None:
        _conn = psycopg2.connect(host=os.environ["DB_HOST"], port=os.environ.get("DB_PORT", "5432"),
                                 dbname=os.environ["DB_NAME"], user=os.environ["DB_USER"],
                                 password=os.environ["DB_PASS"], connect_timeout=5)
        _conn.autocommit = True
    return _conn


def cursor(schema=None):
    cur = connect().cursor()
    cur.execute("SELECT set_config('search_path', %s, false)", (schema or _schemas[-1],))
    return cur


def schema_exists(name):
    cur = cursor("public")
    cur.execute("SELECT 1 FROM information_schema.schemata WHERE schema_name = %s", (name,))
    return cur.fetchone() is not None


@contextlib.contextmanager
def schema_context(name):
    if not schema_exists(name):
        raise RuntimeError(f"schema {name} nao existe")
    _schemas.append(name)
    try:
        yield
    finally:
        _schemas.pop()


class QuerySet:
    def __init__(self, model, conds=()):
        self.model, self.conds = model, list(conds)

    def _with(self, kw, negate):
        for k in kw:
            if k not in self.model.fields and k != "id":
                raise TypeError(f"{self.model.__name__} nao tem o campo {k}")
        return QuerySet(self.model, self.conds + [(k, v, negate) for k, v in kw.items()])

    def filter(self, **kw):
        return self._with(kw, False)

    def exclude(self, **kw):
        return self._with(kw, True)

    def __iter__(self):
        cols = ["id"] + list(self.model.fields)
        where = " AND ".join(f"{'NOT ' if n else ''}({k} = %s)" for k, _, n in self.conds) or "TRUE"
        cur = cursor(self.model.schema())
        cur.execute(f"SELECT {', '.join(cols)} FROM {self.model.table} WHERE {where} ORDER BY id",
                    [v for _, v, _ in self.conds])
        for row in cur.fetchall():
            yield self.model(**dict(zip(cols, row)))

    def first(self):
        return next(iter(self), None)


class Manager:
    def __get__(self, obj, model):
        self.model = model
        return self

    def filter(self, **kw):
        return QuerySet(self.model).filter(**kw)

    def exclude(self, **kw):
        return QuerySet(self.model).exclude(**kw)

    def all(self):
        return QuerySet(self.model)

    def first(self):
        return QuerySet(self.model).first()

    def create(self, **kw):
        obj = self.model(**kw)
        obj.save()
        return obj


class Model:
    table = ""
    fields = {}  # name -> SQL column type
    shared = True  # a public table; otherwise one per tenant schema
    objects = Manager()

    def __init__(self, **kw):
        self.id = kw.pop("id", None)
        for name in self.fields:
            setattr(self, name, self.default(name))
        for k, v in kw.items():
            if isinstance(v, Model) and k + "_id" in self.fields:
                k, v = k + "_id", v.id
            if k not in self.fields:
                raise TypeError(f"{type(self).__name__} nao tem o campo {k}")
            setattr(self, k, v)

    def default(self, name):
        return None

    @classmethod
    def schema(cls):
        return "public" if cls.shared else _schemas[-1]

    def save(self):
        cols = list(self.fields)
        vals = [getattr(self, c) for c in cols]
        cur = cursor(self.schema())
        if self.id is None:
            cur.execute(f"INSERT INTO {self.table} ({', '.join(cols)}) VALUES ({', '.join(['%s'] * len(cols))}) "
                        "RETURNING id", vals)
            self.id = cur.fetchone()[0]
        else:
            cur.execute(f"UPDATE {self.table} SET {', '.join(c + ' = %s' for c in cols)} WHERE id = %s",
                        vals + [self.id])

    @classmethod
    def create_table(cls, schema):
        cols = ", ".join(f"{k} {v}" for k, v in cls.fields.items())
        cursor(schema).execute(f"CREATE TABLE IF NOT EXISTS {cls.table} (id serial PRIMARY KEY, {cols})")
