"""Choosing the server side of a logon by the trailer of the client's first
token, and what the LDAP and JWT server sides share.

Every first token ends with the trailer the client appends: the DER object
identifier of the mechanism, for some mechanisms a legacy QOP identifier,
then QopOidCount u8, TrailerLength u32 (the whole trailer) and
TrailerVersion u8 = 1. server_for() reads the mechanism from there and
returns the server context for LDAP and JWT; for QZ2 (and anything it does
not know) it returns None and the session keeps its QZ2 server, which
refuses a first token that is not QZ2's.

A server context offers check_first_token(token), server_token(),
take_key_token(token) -> answer bytes, `protection` once keyed and `user`
once the mechanism itself has authenticated a user. MechanismFailure is a
refusal the database reports to the client as a failure parcel.
"""

import struct

from cryptography.hazmat.primitives.asymmetric import dh

from testgw import qz2

# The 1024-bit MODP group of RFC 2409 (group 2), generator 2: only for tests
# that a client refuses a short prime.
MODP1024_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF", 16)

DH_GROUPS = {2048: (qz2.MODP2048_P, qz2.MODP2048_G), 1024: (MODP1024_P, 2)}

TRAILER_FIXED = 6


class MechanismFailure(qz2.Qz2Error):
    """A logon the mechanism refuses: answered with a failure parcel."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


def dh_group(bits):
    if bits not in DH_GROUPS:
        raise qz2.Qz2Error(f"no Diffie-Hellman group of {bits} bits")
    return DH_GROUPS[bits]


def shared_secret(server, y):
    """The secret of a server context with the client's public value y, as key set-up uses it."""
    if not 1 < y < server.p - 1:
        raise qz2.Qz2Error("client public key out of range")
    try:
        shared = server.key.exchange(dh.DHPublicNumbers(y, server.group).public_key())
    except ValueError as e:
        raise qz2.Qz2Error(f"client public key refused: {e}") from None
    return qz2.shared_secret_bytes(int.from_bytes(shared, "big"), server.plen)


def split_trailer(token):
    """(body, trailer, mechanism name) of a first token."""
    token = bytes(token)
    if len(token) < TRAILER_FIXED + 2 or token[-1] != 1:
        raise qz2.Qz2Error("first token has no trailer")
    length, = struct.unpack_from(">I", token, len(token) - 5)
    if length < TRAILER_FIXED + 2 or length > len(token):
        raise qz2.Qz2Error(f"first token trailer length {length} is not possible")
    trailer = token[-length:]
    mech = qz2.trailer_mechanism(trailer)
    if mech not in qz2.MECHANISM_OIDS or trailer != qz2.mechanism_trailer(mech):
        raise qz2.Qz2Error(f"first token trailer of {mech} is malformed")
    return token[:-length], trailer, mech


def first_token_mechanism(token):
    """The mechanism named by a first token's trailer, or None when it has none."""
    try:
        return split_trailer(token)[2]
    except qz2.Qz2Error:
        return None


def server_for(cfg, token, log):
    """The LDAP or JWT server context for a first token; None for any other."""
    from testgw import mech_jwt, mech_ldap
    mech = first_token_mechanism(token)
    log("mechanism", name=mech)
    if mech == "LDAP":
        return mech_ldap.LdapServer(cfg)
    if mech == "JWT":
        return mech_jwt.JwtServer(cfg)
    return None
