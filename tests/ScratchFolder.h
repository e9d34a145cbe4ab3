// A folder under /tmp for one test case, removed with everything in it when
// the case ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix = "trafficsim-test") {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        Path = ::mkdtemp(name.data()) != nullptr ? name : std::string();
    }
    ~ScratchFolder() {
        if (!Path.empty()) {
            std::filesystem::remove_all(Path);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string operator/(const std::string& name) const { return Path + "/" + name; }

    std::string Path;
};
