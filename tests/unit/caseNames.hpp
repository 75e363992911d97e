#pragma once

#include <cctype>
#include <string>

// A test case's name from its `what` text: letters and digits kept, the rest '_'.
struct CaseNameFromWhat {
    template <typename Info>
    std::string operator()(const Info& info) const
    {
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    }
};
