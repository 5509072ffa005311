# Creates the tenant and its primary domain unless they exist. The values
# come from the environment that docker exec passes in.
import os
from tenants.models import Tenant
from django_tenants.utils import get_tenant_domain_model
Domain = get_tenant_domain_model()
schema = os.environ["QOR_TENANT_SCHEMA"]
slug = os.environ["QOR_TENANT_SLUG"]
name = slug
description = "Tenant " + slug
dom = os.environ["QOR_TENANT_DOMAIN"]
t = Tenant.objects.filter(schema_name=schema).first()
if t is not None:
    print(f"Tenant {schema} ja existia (id={t.id}), pulando criacao")
else:
    t = Tenant.objects.create(schema_name=schema, slug=slug, name=name, description=description)
    print(f"Tenant {schema} criado (id={t.id})")
d = Domain.objects.filter(domain=dom).first()
if d is not None:
    print(f"Domain {dom} ja existia (tenant_id={d.tenant_id}), pulando criacao")
else:
    Domain.objects.create(domain=dom, tenant=t, is_primary=True)
    print(f"Domain {dom} criado")
