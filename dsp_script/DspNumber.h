#pragma once
// Reads a float from the start of a text the way strtof does, but from the characters alone: the
// C locale's decimal separator never changes what a script means.
// A value below the smallest normal float (such as 1e-40) reads as 0: tiny constants are
// meant as zero, and subnormals only cost time in a DSP loop. Only overflow is out of range.

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <string_view>

namespace tolva::kavel
{

enum class DspNumberRead
{
    ok,
    none,
    outOfRange,
};

struct DspNumberResult
{
    DspNumberRead status = DspNumberRead::none;
    float value = 0.0f;
    /** Characters used, whitespace and sign included. */
    size_t length = 0;
};

namespace dsp_number_detail
{
inline bool isDigit (char c)
{
    return c >= '0' && c <= '9';
}
inline bool isHexDigit (char c)
{
    return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/** For a decimal literal that from_chars found out of range: true when it is too large (not too small). */
inline bool decimalOverflows (std::string_view t)
{
    size_t i = 0;
    int order = 0;
    bool seenNonZero = false;
    for (; i < t.size() && isDigit (t[i]); ++i)
    {
        if (t[i] != '0')
            seenNonZero = true;
        if (seenNonZero)
            ++order;
    }
    if (i < t.size() && t[i] == '.')
        for (++i; i < t.size() && isDigit (t[i]); ++i)
        {
            if (seenNonZero)
                continue;
            if (t[i] != '0')
                seenNonZero = true;
            else
                --order;
        }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E'))
    {
        ++i;
        bool negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            negative = t[i++] == '-';
        long exponent = 0;
        for (; i < t.size() && isDigit (t[i]); ++i)
            exponent = std::min (exponent * 10 + (t[i] - '0'), 100000L);
        order += (int) (negative ? -exponent : exponent);
    }
    return order > 0;
}
} // namespace dsp_number_detail

/** Any thread: strtof's reading of the longest valid prefix (leading whitespace, sign, hex, inf, nan). */
inline DspNumberResult readFloatPrefix (std::string_view text)
{
    using namespace dsp_number_detail;
    DspNumberResult r;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    const char* begin = text.data() + i;
    const char* end = text.data() + text.size();
    bool hex = false;
    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')
        && (isHexDigit (begin[2]) || (begin[2] == '.' && end - begin > 3 && isHexDigit (begin[3]))))
    {
        hex = true;
        begin += 2;
    }

    float value = 0.0f;
    auto [ptr, ec] = std::from_chars (begin, end, value, hex ? std::chars_format::hex : std::chars_format::general);
    if (ptr == begin)
    {
        if (hex) // "0x" with nothing readable after it reads as the 0 before the x
        {
            r.status = DspNumberRead::ok;
            r.length = (size_t) (begin - text.data()) - 1;
        }
        return r;
    }
    r.length = (size_t) (ptr - text.data());
    if (ec == std::errc::result_out_of_range)
    {
        const std::string_view literal (begin, (size_t) (ptr - begin));
        const bool overflow =
            hex ? literal.find ("p-") == std::string_view::npos && literal.find ("P-") == std::string_view::npos
                : decimalOverflows (literal);
        if (overflow)
        {
            r.status = DspNumberRead::outOfRange;
            return r;
        }
        value = 0.0f;
    }
    if (std::isfinite (value) && value != 0.0f && std::fabs (value) < FLT_MIN)
        value = 0.0f;
    r.status = DspNumberRead::ok;
    r.value = negative ? -value : value;
    return r;
}

} // namespace tolva::kavel
