#pragma once

// Owning pointers of the foundation library: THolder owns one object and
// deletes it with itself.
//
//   THolder<ISearcher> searcher = MakeHolder<TGitlab>();

#include <memory>
#include <utility>

template <typename T, typename TDeleter = std::default_delete<T>>
using THolder = std::unique_ptr<T, TDeleter>;

template <typename T, typename... TArgs>
THolder<T> MakeHolder(TArgs&&... args) {
    return std::make_unique<T>(std::forward<TArgs>(args)...);
}
