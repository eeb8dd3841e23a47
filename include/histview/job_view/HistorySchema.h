// The history tables as the library, the tools, the demo, the benchmark and the tests know them:
// table names, the key column that orders each history newest first, the column that orders the
// records of one key value, and the columns in table order. The files of schema/ create exactly
// these, and a test holds them to it.
#pragma once

#include <cstddef>
#include <iterator>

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

}  // namespace histview::schema
