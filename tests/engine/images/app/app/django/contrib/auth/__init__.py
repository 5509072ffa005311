def get_user_model():
    from core.models import User
    return User
