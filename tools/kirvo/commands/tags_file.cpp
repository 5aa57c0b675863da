/*
 * Reads a named tags file or standard input into memory through one bounded loop, and answers with
 * the bytes or with a Failure holding a status code and a message. Once the input is open, an
 * error is parked in a local rather than returned at once, so that success and failure alike pass
 * the one place that closes the file.
 */
#include "tags_file.h"

#include "host/host_input.h"
#include "protocol/status_codes.h"

#include <cerrno>
#include <cstring>

namespace kirvo_cli {

using namespace kirvo::status;

std::variant<std::vector<std::uint8_t>, Failure> ReadTagsFile(const std::string& sFile) {
    const bool bStdin = sFile == "-";
    const int nFile = bStdin ? StdinForReading() : OpenForReading(sFile);
    if (nFile < 0) {
        // Copied at once, because building the message may allocate and so overwrite errno.
        const int nError = errno;
        return Failure{nError == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED,
                       "cannot open the tags file " + sFile + ": " + std::strerror(nError)};
    }
    // Standard input counts as a pipe without being examined, so the refusals by kind below
    // concern named files only.
    const FileKind kind = bStdin ? FileKind::kPipe : KindOf(nFile);
    // The spare byte tells an input of exactly kMaxTagBytes, which is accepted, from a longer one.
    std::vector<std::uint8_t> bytes(kMaxTagBytes + 1);
    std::size_t nHave = 0;
    std::optional<Failure> failure;
    if (kind == FileKind::kFolder || kind == FileKind::kOther) {
        failure =
            Failure{ERROR_INVALID_PARAMETER,
                    "the tags file " + sFile +
                        (kind == FileKind::kFolder ? " is a folder"
                                                   : " is neither a regular file nor a pipe")};
    }
    // A short read is not the end: a pipe may hand over its bytes in pieces, so only zero, an
    // error or a full buffer stops the loop.
    while (!failure && nHave < bytes.size()) {
        const std::ptrdiff_t nRead =
            ReadSome(nFile, reinterpret_cast<char*>(bytes.data()) + nHave, bytes.size() - nHave);
        if (nRead < 0) {
            failure = Failure{ERROR_INVALID_DATA,
                              "cannot read the tags file " + sFile + ": " + std::strerror(errno)};
        } else if (nRead == 0) {
            break;
        }
        nHave += static_cast<std::size_t>(nRead > 0 ? nRead : 0);
    }
    if (!bStdin) {
        CloseFile(nFile);
    }
    if (failure) {
        return *failure;
    }
    if (nHave > kMaxTagBytes) {
        return Failure{ERROR_INVALID_PARAMETER, "the tags file " + sFile + " holds more than " +
                                                    std::to_string(kMaxTagBytes) + " bytes"};
    }
    bytes.resize(nHave);
    return bytes;
}

} // namespace kirvo_cli
