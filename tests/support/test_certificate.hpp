// A self-signed test CA certificate (EC P-256, "CN=Kavrel Test CA"), for the
// set-up's CA bundle checks: a real certificate that decodes.
#pragma once

namespace kavrel::test {

inline constexpr const char* TEST_CA_CERTIFICATE =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBiTCCAS+gAwIBAgIUa/rA4YSPeNPOwYPPjX8hkNiwVKUwCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOS2F2cmVsIFRlc3QgQ0EwIBcNMjYxMjIxMTAxODI5WhgPMjEy\n"
    "NjExMjcxMDE4MjlaMBkxFzAVBgNVBAMMDkthdnJlbCBUZXN0IENBMFkwEwYHKoZI\n"
    "zj0CAQYIKoZIzj0DAQcDQgAEDvcaQSjO7aLKMaWft473hZA1OcK+/IVI58/XYfOs\n"
    "YH4mM3+FZTOB9MeAsuffy2kObHcFkpSD/WMih6GAHreCZKNTMFEwHQYDVR0OBBYE\n"
    "FKRA7BXog80CZIXFThFoQ/0sI7w/MB8GA1UdIwQYMBaAFKRA7BXog80CZIXFThFo\n"
    "Q/0sI7w/MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhALNrVjDg\n"
    "ozSc2VrGx05kVAaE2SbiZTeQCplhEspJ3BLOAiB2Bi70G3QiORqeiWn8cOmMBtfn\n"
    "fE0xkKC7nml79BnFWQ==\n"
    "-----END CERTIFICATE-----\n";

// Its first half: a BEGIN line and Base64 that stops part-way.
inline constexpr const char* HALF_TEST_CA_CERTIFICATE =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBiTCCAS+gAwIBAgIUa/rA4YSPeNPOwYPPjX8hkNiwVKUwCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOS2F2cmVsIFRlc3QgQ0EwIBcNMjYxMjIxMTAxODI5WhgPMjEy\n";

}  // namespace kavrel::test
