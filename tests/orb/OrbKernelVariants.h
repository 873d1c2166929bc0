#pragma once

// What the kernel tests say about the builds they compare: each prints, once
// per run, "<kernels> variants checked against the reference: <builds>
// (dispatch selects <build>)"; the aarch64 CI step reads these lines to see
// that the NEON builds were both tested and chosen.

#include <cstdio>
#include <string>
#include <vector>

namespace orbtest {

template <typename Fn>
struct KernelBuild {
    const char *name;
    Fn fn;
};

// The name of fn among builds (anything with name and fn members),
// "reference" for the plain build, "unknown" otherwise.
template <typename Builds, typename Fn>
std::string BuildName(const Builds &builds, Fn fn, Fn reference)
{
    if (fn == reference) {
        return "reference";
    }
    for (const auto &b : builds) {
        if (b.fn == fn) {
            return b.name;
        }
    }
    return "unknown";
}

// checked: the names of the builds compared with the reference (each listed
// once, in order; "none" when there are none).
inline void PrintVariantLine(const char *kernels, const std::vector<std::string> &checked, const std::string &selected)
{
    std::string list;
    std::vector<std::string> seen;
    for (const std::string &name : checked) {
        bool again = false;
        for (const std::string &s : seen) {
            again = again || s == name;
        }
        if (!again) {
            seen.push_back(name);
            list += (list.empty() ? "" : " ") + name;
        }
    }
    std::printf("%s variants checked against the reference: %s (dispatch selects %s)\n", kernels,
                list.empty() ? "none" : list.c_str(), selected.c_str());
}

} // namespace orbtest
