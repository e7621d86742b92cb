// The status record and its binary form (the byte tables are in quor_status.h).
#include "quor_status.h"

#include <cstring>
#include <sstream>

namespace quor::core::fw {

namespace {

[[noreturn]] void decodeFailed() { throw QuorException(ErrorId::FW_DESERIALIZING_STATUS_BINARY_FIALED); }

void putLe64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads n bytes of an entry whose remaining length is left; both must be there.
void readEntryBytes(std::istream& in, std::size_t& left, void* to, std::size_t n) {
    if (n > left) decodeFailed();
    in.read(static_cast<char*>(to), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in.gcount()) != n) decodeFailed();
    left -= n;
}

uint8_t readByte(std::istream& in) {
    char c;
    if (!in.get(c)) decodeFailed();
    return static_cast<uint8_t>(c);
}

}  // namespace

std::string QuorError::getErrorName(const std::vector<ComponentErrorType>& types) const {
    if (index == ERROR_INDEX_NONE) return "$INVALID_ERROR";
    if (index == ERROR_INDEX_UNSPECIFIED) return "$UNSPECIFIED_ERROR";
    for (const ComponentErrorType& type : types)
        if (type.index == index) return type.id;
    return std::to_string(index);
}

void QuorError::serialize(std::vector<uint8_t>& out) const {
    out.push_back(index);
    std::size_t lengthAt = out.size();
    out.push_back(0);
    std::size_t room = MAX_ERROR_ENTRY_PARAMETER_BYTES;
    auto putNumber = [&](uint8_t type, const void* value) {
        out.push_back(type);
        uint64_t bits;
        std::memcpy(&bits, value, 8);
        putLe64(out, bits);
        room -= 9;
    };
    bool whole = true;  // every parameter written, none ended the list
    for (const QuorErrorParameter& p : parameters) {
        whole = false;
        if (p.type == QuorErrorParameter::End) {
            if (room < 1) break;
            out.push_back(0);
            room -= 1;
            break;
        }
        if (p.type == QuorErrorParameter::Int || p.type == QuorErrorParameter::UInt ||
            p.type == QuorErrorParameter::Double) {
            if (room < 9) break;
            putNumber(p.type, &p.value);
        } else if (p.type == QuorErrorParameter::Text) {
            // Type, T and at least the NUL; the text is cut to what is left.
            if (room < 3) break;
            std::size_t length = std::min(p.text.size(), room - 3);
            out.push_back(p.type);
            out.push_back(static_cast<uint8_t>(length + 1));
            out.insert(out.end(), p.text.begin(), p.text.begin() + static_cast<std::ptrdiff_t>(length));
            out.push_back(0);
            room -= length + 3;
            // A cut text is the last thing this entry can say.
            if (length < p.text.size()) break;
        } else {
            if (room < 1) break;
            out.push_back(p.type);
            room -= 1;
        }
        whole = true;
    }
    if (repeats > 1 && whole && room >= 9) putNumber(QuorErrorParameter::UInt, &repeats);
    out[lengthAt] = static_cast<uint8_t>(MAX_ERROR_ENTRY_PARAMETER_BYTES - room);
}

bool QuorError::sameAs(const QuorError& other) const {
    if (index != other.index || parameters.size() != other.parameters.size()) return false;
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        const QuorErrorParameter& a = parameters[k];
        const QuorErrorParameter& b = other.parameters[k];
        if (a.type != b.type) return false;
        if (a.type == QuorErrorParameter::Text ? a.text != b.text
                                               : std::memcmp(&a.value, &b.value, sizeof a.value) != 0)
            return false;
    }
    return true;
}

QuorError QuorError::deserialize(std::istream& in) {
    QuorError error;
    error.index = readByte(in);
    std::size_t left = readByte(in);
    while (left > 0) {
        uint8_t type;
        readEntryBytes(in, left, &type, 1);
        if (type == QuorErrorParameter::End) break;
        if (type == QuorErrorParameter::Int || type == QuorErrorParameter::UInt ||
            type == QuorErrorParameter::Double) {
            uint8_t b[8];
            readEntryBytes(in, left, b, 8);
            uint64_t bits = 0;
            for (int i = 0; i < 8; i++) bits |= static_cast<uint64_t>(b[i]) << (8 * i);
            QuorErrorParameter p(bits);
            p.type = type;
            error.parameters.push_back(std::move(p));
        } else if (type == QuorErrorParameter::Text) {
            uint8_t t;
            readEntryBytes(in, left, &t, 1);
            char text[256];
            readEntryBytes(in, left, text, t);
            // The T bytes end in the text's NUL. Without any NUL among them (T 0 included) the
            // value is damaged: taking all T bytes as the text would give a record one byte
            // longer per such text than the entry that held it, which cannot be written back
            // (a full entry would lose its last parameters).
            if (std::memchr(text, '\0', t) == nullptr) decodeFailed();
            error.parameters.emplace_back(text);
        }
        // Any other type byte carries nothing.
    }
    // A type 0 before the entry's end: the rest of the entry is skipped, so the next entry is
    // read from where it begins.
    while (left > 0) {
        char skip[64];
        readEntryBytes(in, left, skip, std::min(left, sizeof skip));
    }
    return error;
}

QuorError QuorError::makeUnspecifiedError(const QuorException& e) {
    QuorError error;
    error.index = ERROR_INDEX_UNSPECIFIED;
    error.parameters.emplace_back(static_cast<uint64_t>(e.getCode()));
    error.parameters.emplace_back(static_cast<int64_t>(e.getSysErrno()));
    error.parameters.emplace_back(static_cast<int64_t>(e.getDbErrno()));
    error.parameters.emplace_back(e.what());
    return error;
}

void QuorStatusImpl::addError(const QuorError& error) {
    if (errors.size() < MAX_STATUS_ERRORS) errors.push_back(error);
}

void QuorStatusImpl::addError(QuorError&& error) {
    if (errors.size() < MAX_STATUS_ERRORS) errors.push_back(std::move(error));
}

void QuorStatusImpl::addOrCountError(QuorError&& error) {
    for (QuorError& held : errors) {
        if (!held.sameAs(error)) continue;
        held.repeats += error.repeats;
        return;
    }
    addError(std::move(error));
}

void QuorStatusImpl::clear() {
    totalEmissionCount.reset();
    totalEmissionBytes.reset();
    totalReceivedCount.reset();
    totalReceivedBytes.reset();
    errors.clear();
}

bool QuorStatusImpl::serialize(std::vector<uint8_t>& out, std::size_t limit) const {
    std::size_t start = out.size();
    out.push_back(static_cast<uint8_t>(instanceStatus));
    out.push_back(static_cast<uint8_t>(errors.size() % 256));
    if (errors.empty()) return true;
    std::size_t written = 0;
    for (const QuorError& error : errors) {
        std::size_t before = out.size();
        error.serialize(out);
        if (limit != 0 && out.size() - start > limit) {
            out.resize(before);
            out[start + 1] = static_cast<uint8_t>(written);
            return false;
        }
        written++;
    }
    return true;
}

QuorStatusImpl QuorStatusImpl::deserialize(std::istream& in) {
    QuorStatusImpl record;
    record.instanceStatus = readByte(in);
    std::size_t count = readByte(in);
    for (std::size_t k = 0; k < count; k++) record.errors.push_back(QuorError::deserialize(in));
    return record;
}

QuorStatusImpl QuorStatusImpl::deserialize(const void* data, std::size_t size) {
    std::istringstream in(std::string(static_cast<const char*>(data), size));
    QuorStatusImpl record = deserialize(in);
    // A stored value is exactly one record: bytes after it mean the record is not what it says.
    if (in.peek() != std::char_traits<char>::eof()) decodeFailed();
    return record;
}

}  // namespace quor::core::fw
