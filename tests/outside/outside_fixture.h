// A private folder and environment for the tests of the outside components: the configuration
// file, the key file and the environment variables that choose them, restored afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace histview::test {

class OutsideTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/histview-outside-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_folder = szTemplate;
        for (const char* psz :
             {"HISTVIEW_CONFIG", "HISTVIEW_PASSWORD_KEY_FILE", "XDG_CONFIG_HOME", "HOME"}) {
            const char* pszOld = std::getenv(psz);
            m_mapOldEnv[psz] = pszOld ? std::optional<std::string>(pszOld) : std::nullopt;
        }
        unsetenv("HISTVIEW_PASSWORD_KEY_FILE");
        SetConfigPath(Path("config.toml"));
    }
    void TearDown() override {
        for (const auto& [name, value] : m_mapOldEnv) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }

    std::string Path(const std::string& strName) const { return (m_folder / strName).string(); }
    // Writes a file of the folder and returns its path.
    std::string WriteFile(const std::string& strName, const std::string& strText) const {
        std::filesystem::create_directories((m_folder / strName).parent_path());
        std::ofstream(Path(strName), std::ios::binary) << strText;
        return Path(strName);
    }
    std::string WriteConfig(const std::string& strText) const {
        return WriteFile("config.toml", strText);
    }
    static void SetConfigPath(const std::string& strPath) {
        setenv("HISTVIEW_CONFIG", strPath.c_str(), 1);
    }

    std::filesystem::path m_folder;

  private:
    std::map<std::string, std::optional<std::string>> m_mapOldEnv;
};

// A valid password key: 26 characters.
inline constexpr const char* kTestKey = "abcdefghijklmnopqrstuvwxyz";
inline constexpr const wchar_t* kTestKeyW = L"abcdefghijklmnopqrstuvwxyz";

}  // namespace histview::test
