"""Runs moto_server for the tests as an S3 peer that verifies signatures.

moto checks the signatures of S3 requests once IAM authentication is on
(INITIAL_NO_AUTH_ACTION_COUNT). Two things keep its checker from being sound,
and this launcher mends them before serving:

  - It rebuilds the signed request from a percent-decoded form of the URL, so
    it refuses correct requests whose query holds "delimiter=/" or whose keys
    hold reserved or non-ASCII characters. Here the checker is handed the raw
    request target, as the request line has it, canonicalised as S3 does:
    the path and each query name and value decoded and encoded again with
    only A-Z a-z 0-9 - _ . ~ (and "/" in the path) left bare.
  - It reads every Authorization header as Version 4, so a Version 2 request
    fails with a server error. Here a Version 2 request is checked as S3
    checks it (string to sign of the verb, Content-MD5, Content-Type, Date,
    the x-amz-* headers and the resource; an empty Date line when x-amz-date
    is sent), with the secret of the access key it names.

It also routes every Version 2 request to S3. moto picks the service of a
signed request from the credential scope of a Version 4 Authorization header
and, for a header that is not of that form, falls back to S3. But it finds a
"scope" in any header that splits into five parts at "/": a Version 2 header
("AWS <key>:<base64 signature>") whose signature holds exactly four "/"
(about one request in 1400, and every repeat of it within the same second)
then named no known service and got a server error.

Then it makes the few unauthenticated calls that set up an IAM user with an
s3:* policy and an access key, and a role with an s3:* policy assumed once for
temporary credentials (their number is INITIAL_NO_AUTH_ACTION_COUNT, so every
later request must be signed with one of the two), and prints

  QRW-MOTO-READY port=<port> key=<access key id> secret=<secret key>
    temporary-key=<id> temporary-secret=<secret> token=<session token>

(on one line).

Usage: python moto_launcher.py   (listens on a free 127.0.0.1 port)
"""

import hmac
import os
import sys
import urllib.request
from urllib.parse import quote, unquote_to_bytes, urlsplit

# The calls of main(): CreateUser, PutUserPolicy, CreateAccessKey, CreateRole,
# PutRolePolicy, AssumeRole.
SETUP_CALLS = 6
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = str(SETUP_CALLS)

import flask  # noqa: E402
from botocore.auth import HmacV1Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from moto.core import authorization  # noqa: E402
from moto.iam.access_control import CreateAccessKeyFailure, create_access_key  # noqa: E402
from moto.moto_server.threaded_moto_server import ThreadedMotoServer  # noqa: E402
from moto.moto_server.werkzeug_app import DomainDispatcherApplication  # noqa: E402
from moto.s3.exceptions import (  # noqa: E402
    S3InvalidAccessKeyIdError,
    S3InvalidTokenError,
    S3SignatureDoesNotMatchError,
)
from moto import settings  # noqa: E402

UNRESERVED = "-_.~"


def canonical_target(raw):
    """The request target as S3 canonicalises it."""
    path, _, query = raw.partition("?")
    path = quote(unquote_to_bytes(path), safe="/" + UNRESERVED)
    pairs = []
    for part in query.split("&") if query else []:
        name, equals, value = part.partition("=")
        # A parameter without a value ("?uploads") stays without "=": the
        # Version 2 resource names it so.
        pairs.append(
            quote(unquote_to_bytes(name), safe=UNRESERVED)
            + (equals and "=" + quote(unquote_to_bytes(value), safe=UNRESERVED))
        )
    return path + ("?" + "&".join(pairs) if pairs else "")


class V2Verifier(HmacV1Auth):
    """botocore's Version 2 signer, with the Date line taken from the
    request: empty when x-amz-date is sent, as S3 does."""

    def __init__(self, credentials, headers):
        super().__init__(credentials)
        self._headers = headers

    def _get_date(self):
        if "x-amz-date" in self._headers:
            return ""
        return self._headers.get("Date", "")


def check_v2(responder, target):
    headers = flask.request.headers
    authorization_header = headers.get("Authorization", "")
    access_key_id, _, signature = authorization_header[len("AWS "):].partition(":")
    try:
        key = create_access_key(
            account_id=responder.current_account,
            partition="aws",
            access_key_id=access_key_id,
            headers=dict(headers),
        )
    except CreateAccessKeyFailure as failure:
        if failure.reason == "InvalidToken":
            raise S3InvalidTokenError()
        raise S3InvalidAccessKeyIdError()
    request = AWSRequest(
        method=flask.request.method,
        url="http://peer" + target,
        headers={k: v for k, v in headers.items() if k.lower() != "authorization"},
    )
    verifier = V2Verifier(key.create_credentials(), request.headers)
    string_to_sign = verifier.canonical_string(
        request.method, urlsplit(request.url), request.headers
    )
    expected = verifier.sign_string(string_to_sign)
    if not hmac.compare_digest(expected, signature):
        raise S3SignatureDoesNotMatchError()


original_check = authorization.ActionAuthenticatorMixin._authenticate_and_authorize_action


def checked_on_raw_target(self, iam_request_cls, resource="*"):
    environ = flask.request.environ
    target = canonical_target(environ.get("RAW_URI") or environ.get("REQUEST_URI", "/"))
    counting = (
        authorization.ActionAuthenticatorMixin.request_count
        < settings.INITIAL_NO_AUTH_ACTION_COUNT
    )
    if not counting and flask.request.headers.get("Authorization", "").startswith("AWS "):
        check_v2(self, target)
        return
    saved = self.uri
    self.uri = "http://peer" + target
    try:
        original_check(self, iam_request_cls, resource)
    finally:
        self.uri = saved


authorization.ActionAuthenticatorMixin._authenticate_and_authorize_action = checked_on_raw_target


original_infer = DomainDispatcherApplication.infer_service_region_host


def version2_is_s3(self, environ, path):
    """A Version 2 signature names no service: the request is S3's (None is
    moto's own fallback, S3 in us-east-1)."""
    if environ.get("HTTP_AUTHORIZATION", "").startswith("AWS "):
        return None
    return original_infer(self, environ, path)


DomainDispatcherApplication.infer_service_region_host = version2_is_s3


S3_ALL = '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]}'


def setup_call(port, params, service="iam", version="2010-05-08"):
    """One query call, unauthenticated (signatures are not checked while the
    setup calls last; the credential scope routes it to its service)."""
    body = "&".join(f"{k}={quote(v, safe='')}" for k, v in params.items())
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/",
        data=(body + "&Version=" + version).encode(),
        headers={
            "Content-Type": "application/x-www-form-urlencoded",
            "Authorization": f"AWS4-HMAC-SHA256 Credential=SETUP/20240101/us-east-1/{service}/"
            "aws4_request, SignedHeaders=host, Signature=0",
        },
    )
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.read().decode()


def between(text, start, end):
    return text.split(start, 1)[1].split(end, 1)[0]


def main():
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    port = server.get_host_and_port()[1]
    setup_call(port, {"Action": "CreateUser", "UserName": "qrw-tests"})
    setup_call(
        port,
        {"Action": "PutUserPolicy", "UserName": "qrw-tests", "PolicyName": "s3-all",
         "PolicyDocument": S3_ALL},
    )
    created = setup_call(port, {"Action": "CreateAccessKey", "UserName": "qrw-tests"})
    trust = ('{"Version":"2012-10-17","Statement":[{"Effect":"Allow",'
             '"Principal":{"AWS":"*"},"Action":"sts:AssumeRole"}]}')
    role = setup_call(
        port,
        {"Action": "CreateRole", "RoleName": "qrw-role", "AssumeRolePolicyDocument": trust},
    )
    setup_call(
        port,
        {"Action": "PutRolePolicy", "RoleName": "qrw-role", "PolicyName": "s3-all",
         "PolicyDocument": S3_ALL},
    )
    assumed = setup_call(
        port,
        {"Action": "AssumeRole", "RoleArn": between(role, "<Arn>", "</Arn>"),
         "RoleSessionName": "qrw-tests"},
        service="sts",
        version="2011-06-15",
    )
    print(
        f"QRW-MOTO-READY port={port}"
        f" key={between(created, '<AccessKeyId>', '</AccessKeyId>')}"
        f" secret={between(created, '<SecretAccessKey>', '</SecretAccessKey>')}"
        f" temporary-key={between(assumed, '<AccessKeyId>', '</AccessKeyId>')}"
        f" temporary-secret={between(assumed, '<SecretAccessKey>', '</SecretAccessKey>')}"
        f" token={between(assumed, '<SessionToken>', '</SessionToken>')}",
        flush=True,
    )
    try:
        server._thread.join()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
