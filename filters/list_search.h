// The list searches that JobFilter and ReqFilter share.
#pragma once

#include "histview/platform/collections.h"
#include "histview/platform/strings.h"

namespace histview::detail {

// 1 if the list holds the name, compared without regard to case; 0 otherwise, for a missing list
// and for a missing name.
inline int InNameList(const RWTValSlist<RWWString>* pList, const wchar_t* pszName) {
    if (pList == nullptr || pszName == nullptr)
        return 0;
    const CString strName(pszName);
    for (const RWWString& str : *pList)
        if (str.CompareNoCase(strName) == 0)
            return 1;
    return 0;
}

template <class T>
int InValueList(const RWTValSlist<T>* pList, const T& value) {
    return pList != nullptr && pList->contains(value) ? 1 : 0;
}

template <class T>
int HasListEntries(const RWTValSlist<T>* pList) {
    return pList != nullptr && !pList->isEmpty() ? 1 : 0;
}

}  // namespace histview::detail
