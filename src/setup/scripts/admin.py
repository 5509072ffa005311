# Creates the tenant's administrator, or resets the password of an existing
# one. The values come from the environment that docker exec passes in.
import os
from django.contrib.auth import get_user_model
from django_tenants.utils import schema_context
User = get_user_model()
schema = os.environ["QOR_TENANT_SCHEMA"]
username = os.environ["QOR_ADMIN_USERNAME"]
email = os.environ["QOR_ADMIN_EMAIL"]
password = os.environ["DJANGO_SUPERUSER_PASSWORD"]
with schema_context(schema):
    u = User.objects.filter(username=username).first()
    if u is not None:
        u.set_password(password)
        u.is_superuser = True
        u.is_staff = True
        u.is_active = True
        u.email = email
        u.save()
        print(f"Superuser {username} ja existia (id={u.id}), senha resetada")
    else:
        u = User.objects.create_superuser(username=username, email=email, password=password)
        print(f"Superuser {username} criado (id={u.id})")
