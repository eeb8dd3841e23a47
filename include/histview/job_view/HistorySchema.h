// The history tables as the library, the tools, the demo, the benchmark and the tests know them:
// table names, the key column that orders each history newest first, the column that orders the
// records of one key value, and the columns in table order. The files of schema/ create exactly
// these, and a test holds them to it.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>

namespace histview::schema {

struct HistoryTable {
    const wchar_t* pszName;
    // The column that pages are ordered and bounded by, highest first.
    const wchar_t* pszKey;
    // The column that orders records sharing a key value; null when keys are unique.
    const wchar_t* pszTieKey;
    const wchar_t* const* ppColumns;
    std::size_t nColumns;
};

inline constexpr const wchar_t* kJobColumns[] = {
    L"JOB_NUMBER", L"JDName",    L"RequestLabel", L"Transaction_Number",
    L"LastError",  L"StartTime", L"EndTime",      L"REQUEST_ID",
    L"UserName",   L"HostName",  L"ExitCode",     L"Message"};
inline constexpr const wchar_t* kRequestColumns[] = {L"SUBMIT_TIME",   L"REQUEST_ID", L"JDName",
                                                     L"Request_Label", L"UserName",   L"Priority",
                                                     L"Status",        L"JOB_NUMBER", L"LastError"};
inline constexpr const wchar_t* kAppReportColumns[] = {L"JOB_NUMBER", L"FIELD_NAME",
                                                       L"FIELD_VALUE"};

inline constexpr HistoryTable kJobHistory{L"AgentSS0_12JOBHISTORY", L"JOB_NUMBER", nullptr,
                                          kJobColumns, std::size(kJobColumns)};
inline constexpr HistoryTable kRequestHistory{L"AgentSS0_12REQUESTHISTORY", L"SUBMIT_TIME",
                                              L"REQUEST_ID", kRequestColumns,
                                              std::size(kRequestColumns)};
inline constexpr HistoryTable kAppReportField{L"AgentSS0_12APP_REPORT_FIELD", L"JOB_NUMBER",
                                              nullptr, kAppReportColumns,
                                              std::size(kAppReportColumns)};

// The index that serves the request pages: the pair they are ordered and bounded by.
inline constexpr const wchar_t* kRequestPairIndex = L"AgentSS0_12REQUESTHISTORY_SubmitTimeId";
// The index that serves the job filter on one request: the jobs by their REQUEST_ID.
inline constexpr const wchar_t* kJobRequestIndex = L"AgentSS0_12JOBHISTORY_RequestId";
inline constexpr const wchar_t* kJobRequestColumn = L"REQUEST_ID";

// "INSERT INTO <table> (<every column in table order>) VALUES (?,...)": the statement that the
// demo and the benchmark's generator fill a table with, one parameter per column. Narrow text; the
// names are ASCII.
inline std::string InsertAllColumns(const HistoryTable& table) {
    auto Narrow = [](const wchar_t* psz) {
        std::string str;
        for (; *psz; ++psz)
            str += static_cast<char>(*psz);
        return str;
    };
    std::string strSql = "INSERT INTO " + Narrow(table.pszName) + " (";
    std::string strParams;
    for (std::size_t i = 0; i < table.nColumns; ++i) {
        strSql += (i ? ", " : "") + Narrow(table.ppColumns[i]);
        strParams += i ? ",?" : "?";
    }
    return strSql + ") VALUES (" + strParams + ")";
}

}  // namespace histview::schema
