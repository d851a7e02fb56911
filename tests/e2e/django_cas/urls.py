"""The CAS server under /cas, as an organisation would mount it."""
from django.urls import include, path

urlpatterns = [
    path("cas/", include("cas_server.urls", namespace="cas_server")),
]
