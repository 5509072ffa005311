"""Creates the shared tables when missing, as the framework's migrate does at start."""
from tenants.models import Domain, Tenant

Tenant.create_table("public")
Domain.create_table("public")
