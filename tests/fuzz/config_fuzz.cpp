// Fuzz target: the configuration reader. The bytes are written as the configuration file and read
// through ScPlugin as a view would: select the subsystem, list the entries, read the password key
// (from a key file named by the configuration, which the bytes may also choose). Property: no
// crash, no hang, and every entry it lists has a data source name and a type.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <histview/histview.h>

namespace {

const std::string& Folder() {
    static const std::string str = [] {
        char sz[] = "/tmp/histview-fuzz-config.XXXXXX";
        const char* p = mkdtemp(sz);
        return std::string(p ? p : "/tmp");
    }();
    return str;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string strConfig = Folder() + "/config.toml";
    const std::string strKey = Folder() + "/key";
    if (FILE* f = std::fopen(strConfig.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // A key file of the right length half of the time, so the stored-password path runs too.
    if (FILE* f = std::fopen(strKey.c_str(), "wb")) {
        std::fputs(size % 2 ? "abcdefghijklmnopqrstuvwxyz\n" : "short", f);
        std::fclose(f);
    }
    setenv("HISTVIEW_CONFIG", strConfig.c_str(), 1);
    unsetenv("HISTVIEW_PASSWORD_KEY_FILE");

    ScPlugin plugin(TRUE);
    if (plugin.SelectSubsystem(L"AgentSS0_12", 0) == 0) {
        ScPluginList list;
        if (plugin.GetUserDRTypes(list) == 0) {
            for (const auto& p : list) {
                if (!p || p->GetDetailDSN().IsEmpty() || p->GetDetailType().IsEmpty())
                    __builtin_trap();
                CString strPlain;
                CString strKeyText;
                if (plugin.GetPasswordKey(strKeyText))
                    Blowfish::Decrypt(strKeyText, p->GetDetailPassword(), strPlain);
            }
        }
    }
    CString strKeyText;
    if (plugin.GetPasswordKey(strKeyText) && strKeyText.GetLength() != 26)
        __builtin_trap();
    CMsgCodeTranslator translator;
    CString strName;
    translator.GetQRNMsgCodeName(CString(L"QRN0001"), strName, 0);
    return 0;
}
