"""Starts a CAS server (Debian's django-cas-server) for the browser tests.

Usage: serve.py DATA_FOLDER HOST_NAME SERVICE_PATTERN

Creates a fresh sqlite database in DATA_FOLDER with the test users and one service pattern
(single logout on, the user's e-mail address released as an attribute), then serves plain
HTTP on a free loopback port and writes "listening on 127.0.0.1:PORT" to standard output.
Stops when standard input reaches its end, so it never outlives the test runner.
"""
import os
import secrets
import sys
import threading

# name, password, e-mail address
USERS = [
    ("alice", "alice-secret", "alice@example.test"),
    ("bob", "bob-secret", "bob@example.test"),
]


def skip_disk_syncs(sender, connection, **kwargs):
    # The database is thrown away with the test run; waiting for the disk only slows it.
    if connection.vendor == "sqlite":
        with connection.cursor() as cursor:
            cursor.execute("PRAGMA synchronous = OFF")
            cursor.execute("PRAGMA journal_mode = MEMORY")


def prepare(pattern):
    from django.contrib.auth.models import User
    from django.core.management import call_command

    from cas_server.models import ReplaceAttributName, ServicePattern

    call_command("migrate", verbosity=0, interactive=False)
    for name, password, email in USERS:
        User.objects.create_user(name, email=email, password=password)
    service = ServicePattern.objects.create(
        pos=100, name="greeter", pattern=pattern, single_log_out=True
    )
    ReplaceAttributName.objects.create(name="email", service_pattern=service)


def stop_when_input_ends():
    def wait():
        while sys.stdin.buffer.read(256):
            pass
        os._exit(0)

    threading.Thread(target=wait, daemon=True).start()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    data_folder, host_name, pattern = sys.argv[1:]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    os.environ["DJANGO_SETTINGS_MODULE"] = "settings"
    os.environ["CAS_TEST_DATABASE"] = os.path.join(data_folder, "cas.sqlite3")
    os.environ["CAS_TEST_HOST"] = host_name
    os.environ["CAS_TEST_SECRET_KEY"] = secrets.token_hex(32)

    import django

    from django.db.backends.signals import connection_created

    connection_created.connect(skip_disk_syncs)
    django.setup()
    prepare(pattern)

    from django.core.servers.basehttp import ThreadedWSGIServer, WSGIRequestHandler
    from django.core.wsgi import get_wsgi_application

    server = ThreadedWSGIServer(("127.0.0.1", 0), WSGIRequestHandler)
    server.set_app(get_wsgi_application())
    stop_when_input_ends()
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
