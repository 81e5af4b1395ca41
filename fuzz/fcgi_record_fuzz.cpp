// Fuzz entry for the FastCGI record reader: the bytes a peer sends, read once whole and once
// in pieces whose sizes the input itself chooses. Both readings must report the same
// records, the same content and the same refusal, and the pairs of every record's content
// are decoded without ever reading past it.
//
// The first input byte chooses the request id the reader expects (0-3) and, with its high
// bits, the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateways/fcgi_record.h"

namespace {

struct reading {
    std::vector<std::string> records;  // type, id, lengths and content of each whole record
    int32_t bad = 0;
    bool cut = false;
};

void decode_pairs(const std::string& content) {
    const auto* p = reinterpret_cast<const uint8_t*>(content.data());
    size_t n = content.size();
    for (;;) {
        size_t used = 0;
        const uint8_t* name = nullptr;
        const uint8_t* value = nullptr;
        uint32_t nl = 0;
        uint32_t vl = 0;
        if (!keldon_fcgi_next_pair(p, n, &used, &name, &nl, &value, &vl)) {
            return;
        }
        if (used == 0 || used > n || name + nl > p + n || value + vl > p + n) {
            std::abort();
        }
        p += used;
        n -= used;
    }
}

reading read(const uint8_t* data, size_t size, uint16_t id, size_t piece) {
    keldon_fcgi_reader reader;
    keldon_fcgi_reader_init(&reader, id);
    reading out;
    std::string current;
    std::string content;
    for (size_t start = 0; start < size || !keldon_fcgi_reader_at_boundary(&reader);) {
        size_t n = size - start < piece ? size - start : piece;
        size_t used = 0;
        keldon_fcgi_event ev{};
        int32_t kind = keldon_fcgi_read(&reader, data + start, n, &used, &ev);
        if (used > n) {
            std::abort();
        }
        start += used;
        if (kind == KELDON_FCGI_BAD) {
            out.bad = ev.error;
            return out;
        }
        if (kind == KELDON_FCGI_NEED_MORE) {
            if (start >= size) {
                break;
            }
            continue;
        }
        if (kind == KELDON_FCGI_RECORD) {
            current = std::to_string(ev.type) + "/" + std::to_string(ev.id) + "/" +
                      std::to_string(ev.length) + "/" + std::to_string(ev.padding) + ":";
        } else if (kind == KELDON_FCGI_CONTENT) {
            if (ev.data < data || ev.data + ev.length > data + size) {
                std::abort();
            }
            content.append(reinterpret_cast<const char*>(ev.data), ev.length);
        } else if (kind == KELDON_FCGI_END) {
            decode_pairs(content);
            out.records.push_back(current + content);
            content.clear();
        }
    }
    out.cut = !keldon_fcgi_reader_at_boundary(&reader);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint16_t id = data[0] & 3;
    size_t piece = 1 + (data[0] >> 2);
    reading whole = read(data + 1, size - 1, id, size);
    reading pieces = read(data + 1, size - 1, id, piece);
    if (whole.records != pieces.records || whole.bad != pieces.bad || whole.cut != pieces.cut) {
        std::abort();
    }
    return 0;
}
