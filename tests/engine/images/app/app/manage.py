#!/usr/bin/python3
"""The management commands the installer runs: shell -c, migrate_schemas
--tenant, initialize_tenant --schema, create_tenant. Anything else exits 64."""
import sys

sys.path.insert(0, "/opt/app")
from core.models import migrate_tenant  # noqa: E402
from tenants.models import Domain, Tenant  # noqa: E402
from tenants.utils import initialize_tenant_defaults  # noqa: E402


def die(msg, code=64):
    print(f"manage.py: {msg}", file=sys.stderr)
    sys.exit(code)


def migrate_public():
    Tenant.create_table("public")
    Domain.create_table("public")


args = sys.argv[1:]
migrate_public()
if len(args) == 3 and args[:2] == ["shell", "-c"]:
    exec(compile(args[2], "<shell>", "exec"), {"__name__": "__main__"})
elif args == ["migrate_schemas", "--tenant", "--verbosity=1"]:
    for t in Tenant.objects.exclude(schema_name="public"):
        migrate_tenant(t.schema_name)
        print(f"[{t.schema_name}] migrations aplicadas")
elif len(args) == 3 and args[:2] == ["initialize_tenant", "--schema"]:
    initialize_tenant_defaults(args[2])
    print(f"[{args[2]}] dados default inicializados")
elif len(args) == 6 and args[0] == "create_tenant" and args[1] == "--slug" and args[3] == "--name" and args[5] == "--noinput":
    schema = "tenant_" + args[2]
    if Tenant.objects.filter(schema_name=schema).first() is None:
        Tenant.objects.create(schema_name=schema, slug=args[2], name=args[4])
    migrate_tenant(schema)
    print(f"Tenant {schema} pronto")
else:
    die(f"comando nao suportado pelo stand-in: {args}")
