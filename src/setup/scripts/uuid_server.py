# Prints the server UUID of the tenant's schema, creating it when missing.
# The schema comes from the environment that docker exec passes in.
import os
from django_tenants.utils import schema_context
from core.models import UUIDServer
with schema_context(os.environ["QOR_TENANT_SCHEMA"]):
    u = UUIDServer.objects.first()
    if u is None:
        u = UUIDServer.objects.create()
    print(str(u.uuid))
