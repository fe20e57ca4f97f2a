#!/usr/bin/env python3
"""Writes pairing.json and signed-sdp.json from first principles (hashlib, hmac and the
`cryptography` package), independently of the C++ code. The build does not run this; rerun it
only when a wire algorithm or label changes on purpose. The private keys are fixed test keys
derived from public strings and belong to no device."""
import base64, hashlib, hmac, json, struct, pathlib
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SDP_DOMAIN = b"velto-sdp-v2"
CODE_INFO = b"velto-sas-v2"
PROOF_LABEL = b"velto-pair-proof-v2"
HERE = pathlib.Path(__file__).parent


def test_key(name):
    scalar = int.from_bytes(hashlib.sha256(b"morrowglint test vector key: " + name).digest(), "big")
    key = ec.derive_private_key(scalar, ec.SECP256R1())
    public = key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    return key, scalar.to_bytes(32, "big"), public


def prefixed(data):
    return struct.pack(">I", len(data)) + data


def hkdf_sha256(ikm, info, length):
    prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def pairing_case(name, offer_fp, answer_fp, client_key, host_key, client_nonce, host_nonce):
    transcript = b"".join(prefixed(f) for f in (offer_fp.encode(), answer_fp.encode(), client_key, host_key,
                                                    client_nonce, host_nonce))
    value = int.from_bytes(hkdf_sha256(transcript, CODE_INFO, 4), "big")
    code = "%06u" % (value % 1000000)
    proof = hmac.new(hashlib.sha256(code.encode()).digest(),
                     PROOF_LABEL + prefixed(client_key) + prefixed(host_key), hashlib.sha256).digest()
    return {
        "name": name,
        "offerFingerprint": offer_fp,
        "answerFingerprint": answer_fp,
        "clientKey": base64.b64encode(client_key).decode(),
        "hostKey": base64.b64encode(host_key).decode(),
        "clientNonce": client_nonce.hex(),
        "hostNonce": host_nonce.hex(),
        "clientNonceCommitment": hashlib.sha256(client_nonce).hexdigest(),
        "hostNonceCommitment": hashlib.sha256(host_nonce).hexdigest(),
        "transcript": transcript.hex(),
        "code": code,
        "codeValue": value,
        "proof": proof.hex(),
    }, value


def fingerprint(material):
    return ":".join("%02X" % b for b in hashlib.sha256(material).digest())


def main():
    _, _, client = test_key(b"client")
    _, _, host = test_key(b"host")
    cases = []
    c, _ = pairing_case("typical", fingerprint(b"offer"), fingerprint(b"answer"), client, host,
                        bytes(range(32)), bytes(range(32, 64)))
    cases.append(c)
    c, _ = pairing_case("keys swapped", fingerprint(b"offer"), fingerprint(b"answer"), host, client,
                        bytes(range(32)), bytes(range(32, 64)))
    cases.append(c)
    # A code below 100000, to pin the zero padding.
    counter = 0
    while True:
        nonce = hashlib.sha256(b"padding %d" % counter).digest()
        c, value = pairing_case("code with leading zero", fingerprint(b"offer 2"), fingerprint(b"answer 2"),
                                client, host, nonce, bytes(32))
        if value % 1000000 < 100000:
            cases.append(c)
            break
        counter += 1
    (HERE / "pairing.json").write_text(json.dumps({
        "codeInfoLabel": CODE_INFO.decode(), "proofLabel": PROOF_LABEL.decode(), "cases": cases}, indent=2) + "\n")

    key, raw, public = test_key(b"signer")
    sdp_cases = []
    for name, sdp in [
        ("line feeds", "v=0\no=- 4611731400430051336 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
                       "a=fingerprint:sha-256 " + fingerprint(b"dtls 1").lower() + "\n"
                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=setup:actpass\n"),
        ("carriage returns and mixed case", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"
                       "A=Fingerprint:SHA-256  " + fingerprint(b"dtls 2") + "\r\n"
                       "a=fingerprint:sha-256 " + fingerprint(b"dtls 2").lower() + "\r\n"
                       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"),
    ]:
        fp = fingerprint(b"dtls 1" if name == "line feeds" else b"dtls 2")
        signed = SDP_DOMAIN + fp.encode() + hashlib.sha256(sdp.encode()).digest()
        signature = key.sign(signed, ec.ECDSA(hashes.SHA256()))
        sdp_cases.append({
            "name": name, "sdp": sdp, "fingerprint": fp,
            "publicKey": base64.b64encode(public).decode(),
            "signedBytes": signed.hex(),
            "signature": base64.b64encode(signature).decode(),
        })
    (HERE / "signed-sdp.json").write_text(json.dumps({
        "domainLabel": SDP_DOMAIN.decode(), "privateKey": raw.hex(), "cases": sdp_cases}, indent=2) + "\n")


if __name__ == "__main__":
    main()
