#include "protocol/explanation.h"

#include "protocol/little_endian.h"

#include <algorithm>

namespace kirvo {
namespace {

// The cut counts bytes, not characters, so a long text may end in the middle of a UTF-8 sequence.
// The length is written after the cut: a text of 70000 bytes goes out as the number 65535 and its
// first 65535 bytes.
void AppendText(std::vector<std::uint8_t>& bytes, const std::string& sText) {
    const std::size_t nBytes = std::min<std::size_t>(sText.size(), 0xFFFF);
    AppendLittle(bytes, static_cast<std::uint16_t>(nBytes));
    bytes.insert(bytes.end(), sText.begin(), sText.begin() + static_cast<std::ptrdiff_t>(nBytes));
}

// Reads forward through the answer; once anything is missing, every read fails.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    template <std::unsigned_integral T> std::optional<T> Number() {
        // m_nAt never exceeds the size, so this subtraction cannot wrap around.
        if (m_bytes.size() - m_nAt < sizeof(T)) {
            return std::nullopt;
        }
        const T nValue = ReadLittle<T>(m_bytes.data() + m_nAt);
        m_nAt += sizeof(T);
        return nValue;
    }
    std::optional<std::string> Text() {
        const auto nBytes = Number<std::uint16_t>();
        if (!nBytes || m_bytes.size() - m_nAt < *nBytes) {
            return std::nullopt;
        }
        const auto* pText = reinterpret_cast<const char*>(m_bytes.data() + m_nAt);
        m_nAt += *nBytes;
        return std::string(pText, *nBytes);
    }
    bool AtEnd() const { return m_nAt == m_bytes.size(); }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_nAt = 0;
};

} // namespace

std::vector<std::uint8_t> EncodeExplanation(const Explanation& explanation) {
    std::vector<std::uint8_t> bytes;
    AppendLittle(bytes, explanation.nLastRefusal);
    AppendText(bytes, explanation.sLastWhy);
    AppendText(bytes, explanation.sLastFolder);
    AppendLittle(bytes, static_cast<std::uint8_t>(explanation.volume ? 1 : 0));
    if (explanation.volume) {
        AppendText(bytes, explanation.volume->sBackend);
        AppendLittle(bytes, static_cast<std::uint8_t>((explanation.volume->bEncrypts ? 1 : 0) |
                                                      (explanation.volume->bWritesAnew ? 2 : 0)));
        AppendText(bytes, explanation.volume->sCipher);
    }
    AppendLittle(bytes, static_cast<std::uint8_t>(explanation.key1));
    const std::size_t nHolders = std::min<std::size_t>(explanation.holders.size(), 0xFFFF);
    AppendLittle(bytes, static_cast<std::uint16_t>(nHolders));
    for (std::size_t n = 0; n < nHolders; ++n) {
        const FileHolder& holder = explanation.holders[n];
        AppendLittle(bytes, holder.nPid);
        AppendText(bytes, holder.sCommand);
        AppendText(bytes, holder.sPath);
    }
    return bytes;
}

std::optional<Explanation> DecodeExplanation(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    Explanation explanation;
    const auto nLast = reader.Number<std::uint32_t>();
    auto sWhy = reader.Text();
    auto sFolder = reader.Text();
    const auto nVolume = reader.Number<std::uint8_t>();
    if (!nLast || !sWhy || !sFolder || !nVolume || *nVolume > 1) {
        return std::nullopt;
    }
    explanation.nLastRefusal = *nLast;
    explanation.sLastWhy = std::move(*sWhy);
    explanation.sLastFolder = std::move(*sFolder);
    if (*nVolume == 1) {
        auto sBackend = reader.Text();
        const auto nEncrypts = reader.Number<std::uint8_t>();
        auto sCipher = reader.Text();
        if (!sBackend || !nEncrypts || *nEncrypts > 3 || !sCipher) {
            return std::nullopt;
        }
        explanation.volume = VolumeService{std::move(*sBackend), (*nEncrypts & 1) != 0,
                                           std::move(*sCipher), (*nEncrypts & 2) != 0};
    }
    const auto nKey = reader.Number<std::uint8_t>();
    const auto nHolders = reader.Number<std::uint16_t>();
    if (!nKey || *nKey > 2 || !nHolders) {
        return std::nullopt;
    }
    explanation.key1 = static_cast<KeyState>(*nKey);
    for (std::uint16_t n = 0; n < *nHolders; ++n) {
        const auto nPid = reader.Number<std::uint32_t>();
        auto sCommand = reader.Text();
        auto sPath = reader.Text();
        if (!nPid || !sCommand || !sPath) {
            return std::nullopt;
        }
        explanation.holders.push_back({*nPid, std::move(*sCommand), std::move(*sPath)});
    }
    if (!reader.AtEnd()) {
        return std::nullopt;
    }
    return explanation;
}

} // namespace kirvo
