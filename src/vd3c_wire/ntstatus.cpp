/*
 * Short names of the NT statuses the library reports (MS-ERREF 2.3), without
 * the "STATUS_" prefix. The first matching row wins.
 */
#include "vd3c_wire/wire.h"

namespace {
// Turns a 32-bit NT status into a short constant name by scanning a fixed table from top to
// bottom. The table is built at compile time and never modified, so lookups share no mutable state
// and need no setup. A status without a row still yields a printable string.
struct name_row {
    unsigned int st;
    const char *n;
};

// Rows are grouped by topic, not sorted by value, so the lookup cannot be changed to a binary
// search without reordering them. Some names appear against two codes, so a name cannot be turned
// back into a single status. A second row for a code already listed above it would never be
// reached.
constexpr name_row k_names[] = {
    {0x00000000u, "SUCCESS"},
    {0x00000103u, "PENDING"},
    {0x80000005u, "BUFFER_OVERFLOW"},
    {0x80000006u, "NO_MORE_FILES"},
    {0xC000000Du, "INVALID_PARAMETER"},
    {0xC0000008u, "INVALID_HANDLE"},
    {0xC0000022u, "ACCESS_DENIED"},
    {0xC0000033u, "OBJECT_NAME_INVALID"},
    {0xC0000034u, "OBJECT_NOT_FOUND"},
    {0xC000003Au, "OBJECT_PATH_NOT_FOUND"},
    {0xC0000064u, "LOGON_FAILURE"},
    {0xC0000016u, "MORE_PROCESSING_REQUIRED"},
    {0xC0000003u, "INVALID_INFO_CLASS"},
    {0xC0000004u, "INFO_LENGTH_MISMATCH"},
    {0xC0000103u, "NOT_A_DIRECTORY"},
    {0xC00000BAu, "FILE_IS_A_DIRECTORY"},
    {0xC00000D0u, "REQUEST_NOT_ACCEPTED"},
    {0xC00000BBu, "NOT_SUPPORTED"},
    {0xC00000CCu, "BAD_NETWORK_NAME"},
    {0xC0000203u, "USER_SESSION_DELETED"},
    {0xC000009Au, "INSUFFICIENT_RESOURCES"},
    {0xC000035Cu, "NETWORK_SESSION_EXPIRED"},
    {0xC0000043u, "SHARING_VIOLATION"},
    {0xC0000011u, "END_OF_FILE"},
    {0xC0000480u, "CANCELLED"},
    /* Statuses real servers send that the rows above do not name. */
    {0xC000006Du, "LOGON_FAILURE"},
    {0xC000006Au, "WRONG_PASSWORD"},
    {0xC000006Eu, "ACCOUNT_RESTRICTION"},
    {0xC0000071u, "PASSWORD_EXPIRED"},
    {0xC0000072u, "ACCOUNT_DISABLED"},
    {0xC000000Fu, "NO_SUCH_FILE"},
    {0xC0000035u, "OBJECT_NAME_COLLISION"},
    {0xC00000C9u, "NETWORK_NAME_DELETED"},
    {0xC0000225u, "NOT_FOUND"},
    {0xC000015Bu, "LOGON_TYPE_NOT_GRANTED"},
    {0xC0000205u, "INSUFF_SERVER_RESOURCES"},
    {0xC0000128u, "FILE_CLOSED"},
    {0xC0000056u, "DELETE_PENDING"},
    /* Refused logons (MS-ERREF 2.3.1), as Samba and Windows send them. */
    {0xC000006Fu, "INVALID_LOGON_HOURS"},
    {0xC0000070u, "INVALID_WORKSTATION"},
    {0xC0000193u, "ACCOUNT_EXPIRED"},
    {0xC0000224u, "PASSWORD_MUST_CHANGE"},
    {0xC0000234u, "ACCOUNT_LOCKED_OUT"},
    {0xC0000418u, "NTLM_BLOCKED"},
    {0xC0000413u, "AUTHENTICATION_FIREWALL_FAILED"},
    {0xC000018Du, "TRUSTED_RELATIONSHIP_FAILURE"},
    {0xC000005Eu, "NO_LOGON_SERVERS"},
    {0xC0000199u, "NOLOGON_WORKSTATION_TRUST_ACCOUNT"},
    {0xC0000388u, "DOWNGRADE_DETECTED"},
    {0xC000A100u, "INVALID_SIGNATURE"},
    {0xC00000CAu, "NETWORK_ACCESS_DENIED"},
    {0xC00000CBu, "BAD_DEVICE_TYPE"},
    {0xC0000201u, "NETWORK_NAME_EXISTS"},
    {0xC0000120u, "CANCELLED"},
    /* DFS (MS-DFSC 3.1.5.4.4, MS-SMB2 3.3.5.9). */
    {0xC0000257u, "PATH_NOT_COVERED"},
    {0xC000026Du, "DFS_UNAVAILABLE"},
    {0xC000019Cu, "FS_DRIVER_REQUIRED"},
    {0xC0000010u, "INVALID_DEVICE_REQUEST"},
};
} // namespace

extern "C" const char *vd3c_ntstatus_name(unsigned int st)
{
    // The whole 32-bit value is compared, severity bits included: 0x00000103 gives PENDING while
    // 0xC0000103 gives NOT_A_DIRECTORY.
    for (const name_row &r : k_names)
        if (r.st == st)
            return r.n;
    // The result is never null and points to a string literal, so callers must not free or modify
    // it.
    return "UNKNOWN";
}
