# Initialises the default data of every active tenant; a tenant that fails
# is reported and the others still run.
from tenants.models import Tenant
from tenants.utils import initialize_tenant_defaults
for t in Tenant.objects.filter(is_active=True).exclude(schema_name="public"):
    try:
        initialize_tenant_defaults(t.schema_name)
        print(f"OK: {t.schema_name}")
    except Exception as e:
        print(f"FAIL: {t.schema_name}: {e}")
