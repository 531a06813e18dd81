/*
 * Provides output streams for char and wchar_t that write into caller-supplied storage of fixed
 * capacity. The buffer never grows: once the storage is full, overflow reports failure. On
 * destruction the buffer ends the text with a zero.
 */
#include "KovCore/Headers/OCStrStream.h"

namespace Kovan
{
  template <class C>
  TBasicOCStrStreamBuffer<C>::TBasicOCStrStreamBuffer(C* parStorage, std::streamsize parCapacity)
    : _storage(parStorage), _capacity(parStorage != nullptr && parCapacity > 0 ? parCapacity : 0)
  {
    if (_capacity > 0)
      this->setp(_storage, _storage + _capacity);
  }

  template <class C>
  TBasicOCStrStreamBuffer<C>::~TBasicOCStrStreamBuffer()
  {
    PutEOS();
  }

  // Keeps an existing trailing zero. Otherwise it appends one if room remains, or overwrites the
  // last written character when the storage is full.
  template <class C>
  void TBasicOCStrStreamBuffer<C>::PutEOS()
  {
    C* begin = this->pbase();
    C* position = this->pptr();
    if (begin == nullptr)
      return;
    if (position != begin && position[-1] == C(0))
      return;
    if (position < this->epptr())
    {
      *position = C(0);
      this->pbump(1);
    }
    else
    {
      position[-1] = C(0);
    }
  }

  template <class C>
  typename TBasicOCStrStreamBuffer<C>::int_type TBasicOCStrStreamBuffer<C>::overflow(int_type)
  {
    return traits_type::eof();
  }

  template <class C>
  TBasicOCStrStream<C>::TBasicOCStrStream(C* parStorage, std::streamsize parCapacity)
    : std::basic_ostream<C>(nullptr), _buffer(parStorage, parCapacity)
  {
    // The base is built with no buffer because _buffer is constructed after it; init attaches the
    // buffer once it exists.
    this->init(&_buffer);
  }

  template <class C>
  TBasicOCStrStream<C>::~TBasicOCStrStream() = default;

  template class TBasicOCStrStreamBuffer<char>;
  template class TBasicOCStrStreamBuffer<wchar_t>;
  template class TBasicOCStrStream<char>;
  template class TBasicOCStrStream<wchar_t>;
}
