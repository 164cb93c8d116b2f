/*
 * Reads a file's first bytes by position, leaving the descriptor's own offset unmoved.
 */
#include "net/stream/file_handle.h"

namespace net {

std::string FileHandle::readFromStart(uint64_t size) const {
    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got =
            ::pread(mFd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    // Cuts off the zero filling that no read reached.
    bytes.resize(done);
    return bytes;
}

} // namespace net
