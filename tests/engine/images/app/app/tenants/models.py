from psycopg2 import sql

import orm


class Tenant(orm.Model):
    table = "tenants_tenant"
    fields = {"schema_name": "text UNIQUE NOT NULL", "slug": "text NOT NULL", "name": "text NOT NULL",
              "description": "text NOT NULL DEFAULT ''", "is_active": "boolean NOT NULL DEFAULT true"}

    def default(self, name):
        return True if name == "is_active" else ("" if name == "description" else None)

    def save(self):
        # As the framework's tenants: a new tenant gets its schema.
        if self.id is None:
            orm.cursor("public").execute(sql.SQL("CREATE SCHEMA IF NOT EXISTS {}").format(sql.Identifier(self.schema_name)))
        super().save()


class Domain(orm.Model):
    table = "tenants_domain"
    fields = {"domain": "text UNIQUE NOT NULL", "tenant_id": "integer NOT NULL REFERENCES tenants_tenant(id)",
              "is_primary": "boolean NOT NULL"}
