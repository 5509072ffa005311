import orm


def initialize_tenant_defaults(schema):
    """The default rows every tenant starts with; running it again adds nothing."""
    if not orm.schema_exists(schema):
        raise RuntimeError(f"schema {schema} nao existe")
    cur = orm.cursor(schema)
    cur.execute("SELECT to_regclass('core_region')")
    if cur.fetchone()[0] is None:
        raise RuntimeError(f"schema {schema} sem migracao (core_region ausente)")
    cur.execute("INSERT INTO core_region (name) VALUES ('default') ON CONFLICT (name) DO NOTHING")
    cur.execute("INSERT INTO core_license (kind) VALUES ('community') ON CONFLICT (kind) DO NOTHING")
