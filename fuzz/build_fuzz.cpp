// Message building: any run of Put, Clear, Release and one-element construction, with any
// tags and lengths (65536 and past, negative, null values), checked after every step
// against a plain list of elements and against the well-formed walk.
#include "check.h"
#include "tag_blob.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

using kirvo::fuzz::Expect;

namespace {

struct Element {
    std::uint8_t nTag;
    std::vector<std::uint8_t> value;
};
using Model = std::vector<Element>;

// Values longer than what is left of the input come from here. It holds exactly the
// largest value an element can carry, so a longer one that is wrongly accepted reads past
// its end, where the address sanitizer sees it.
std::uint8_t g_filler[0xFFFF];

// Put's rule, written plainly: the first element with the tag changes in place when the
// length stays, else it goes and the new one is appended.
void ModelPut(Model& model, std::uint8_t nTag, const std::uint8_t* pValue, std::int32_t nLength) {
    std::vector<std::uint8_t> value(pValue, pValue + nLength);
    const auto it = std::find_if(model.begin(), model.end(),
                                 [&](const Element& element) { return element.nTag == nTag; });
    if (it != model.end() && it->value.size() == value.size()) {
        it->value = std::move(value);
        return;
    }
    if (it != model.end()) {
        model.erase(it);
    }
    model.push_back({nTag, std::move(value)});
}

std::vector<std::uint8_t> Serialize(const Model& model) {
    std::vector<std::uint8_t> bytes;
    for (const Element& element : model) {
        bytes.push_back(static_cast<std::uint8_t>(element.value.size() & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(element.value.size() >> 8));
        bytes.push_back(element.nTag);
        bytes.insert(bytes.end(), element.value.begin(), element.value.end());
    }
    return bytes;
}

void ExpectMatches(const kirvo::TagBlob& blob, const Model& model, std::uint8_t nTag) {
    const std::vector<std::uint8_t> bytes = Serialize(model);
    Expect(blob.Length() == static_cast<std::int32_t>(bytes.size()), "message length");
    Expect(blob.Length() <= blob.Capacity(), "length within capacity");
    Expect(bytes.empty() || std::memcmp(blob.Data(), bytes.data(), bytes.size()) == 0,
           "message bytes");
    Expect(blob.IsWellFormed(), "built message is well formed");
    Expect(kirvo::fuzz::WalksToTheEnd(blob.Data(), bytes.size()), "built message walks");

    const auto found = blob.Find(nTag);
    const auto it = std::find_if(model.begin(), model.end(),
                                 [&](const Element& element) { return element.nTag == nTag; });
    Expect(found.has_value() == (it != model.end()), "tag found or not");
    if (found) {
        Expect(std::equal(found->begin(), found->end(), it->value.begin(), it->value.end()),
               "found value");
    }
}

// Reads the input front to back; past its end every read gives zero.
class Reader {
public:
    Reader(const std::uint8_t* pData, std::size_t nSize) : m_pData(pData), m_nLeft(nSize) {}
    bool Empty() const { return m_nLeft == 0; }
    std::uint32_t Take(std::size_t nBytes) {
        std::uint32_t nValue = 0;
        for (std::size_t i = 0; i < nBytes && m_nLeft > 0; ++i, ++m_pData, --m_nLeft) {
            nValue |= static_cast<std::uint32_t>(*m_pData) << (8 * i);
        }
        return nValue;
    }
    // nLength bytes of input if that many are left, else the filler.
    const std::uint8_t* Bytes(std::int32_t nLength) {
        if (nLength < 0 || static_cast<std::size_t>(nLength) > m_nLeft) {
            return g_filler;
        }
        const std::uint8_t* pBytes = m_pData;
        m_pData += nLength;
        m_nLeft -= static_cast<std::size_t>(nLength);
        return pBytes;
    }

private:
    const std::uint8_t* m_pData;
    std::size_t m_nLeft;
};

enum Op : std::uint8_t { Construct = 5, Clear = 6, Release = 7 }; // 0-4: Put

// Mode bits: 1 null value, 2 a 32-bit signed length (else 16 bits), 4 add 65536.
struct Value {
    const std::uint8_t* pBytes;
    std::int32_t nLength;
};

Value TakeValue(Reader& reader) {
    const std::uint32_t nMode = reader.Take(1);
    std::int32_t nLength = (nMode & 2) != 0 ? static_cast<std::int32_t>(reader.Take(4))
                                            : static_cast<std::int32_t>(reader.Take(2));
    if ((nMode & 4) != 0 && nLength <= INT32_MAX - 0x10000) {
        nLength += 0x10000;
    }
    return {(nMode & 1) != 0 ? nullptr : reader.Bytes(nLength), nLength};
}

bool IsElementValue(const Value& value) {
    return value.nLength >= 0 && value.nLength <= 0xFFFF &&
           (value.pBytes != nullptr || value.nLength == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kirvo::fuzz::SilenceTrace();
    std::memset(g_filler, 0x5A, sizeof g_filler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    Reader reader(pData, nSize);
    std::optional<kirvo::TagBlob> blob;
    blob.emplace();
    Model model;
    // Each step may copy a message of many 64 KiB values: a bound keeps runs quick.
    for (int nStep = 0; nStep < 48 && !reader.Empty(); ++nStep) {
        const std::uint32_t nOp = reader.Take(1) % 8;
        const auto nTag = static_cast<std::uint8_t>(reader.Take(1));
        if (nOp == Clear) {
            Expect(blob->Clear(), "clear");
            Expect(blob->IsOwned() && blob->Capacity() >= 1, "cleared storage is owned");
            model.clear();
        } else if (nOp == Release) {
            blob->Release();
            Expect(blob->Data() == nullptr && !blob->IsOwned(), "released");
            model.clear();
        } else {
            const Value value = TakeValue(reader);
            const bool bValid = IsElementValue(value);
            if (nOp == Construct) {
                blob.emplace(nTag, value.pBytes, value.nLength);
                model.clear();
                if (bValid) {
                    ModelPut(model, nTag, value.pBytes, value.nLength);
                    Expect(blob->Capacity() == value.nLength + 3, "constructed storage size");
                }
            } else {
                Expect(blob->Put(nTag, value.pBytes, value.nLength) == bValid, "put result");
                if (bValid) {
                    ModelPut(model, nTag, value.pBytes, value.nLength);
                }
            }
        }
        ExpectMatches(*blob, model, nTag);
    }
    return 0;
}
