from orm import schema_context  # noqa: F401


def get_tenant_domain_model():
    from tenants.models import Domain
    return Domain
