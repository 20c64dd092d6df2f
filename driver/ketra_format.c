/* The driver's own small formatter for its error-log lines (there is no C library in the
 * driver, and the ring's lines must read the same on every glue). */
#include "ketra_device.h"

/* Expands a printf-like format into a caller's buffer of fixed size. KetraFormat walks the format
   string and hands each piece to PutField, PutNumber or directly to PutChar, the one place that
   stores a text byte. They share one FORMAT_OUT, whose len also counts characters that no longer
   fit, so overlong text is cut without checks elsewhere. */
typedef struct FORMAT_OUT {
  char* buf;
  u32 size;
  u32 len;
} FORMAT_OUT;

/* The extra 1 keeps the last byte free for the terminator: with size 8, characters 0 to 6 are
   stored and later ones only counted. */
static void PutChar(FORMAT_OUT* out, char c) {
  if (out->len + 1 < out->size) out->buf[out->len] = c;
  out->len++;
}

static void PutField(FORMAT_OUT* out, const char* text, u32 n, u32 width, int left, char pad) {
  u32 i;

  if (!left)
    for (i = n; i < width; i++) PutChar(out, pad);
  for (i = 0; i < n; i++) PutChar(out, text[i]);
  if (left)
    for (i = n; i < width; i++) PutChar(out, ' ');
}

static void PutNumber(FORMAT_OUT* out, unsigned long value, int negative, u32 radix, int upper, u32 width,
                      int left, int zero) {
  static const char lower_digits[] = "0123456789abcdef";
  static const char upper_digits[] = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  /* Digits are filled in from the end backwards, since the lowest comes out first; 24 bytes hold
     the 20 decimal digits of a 64-bit value and a sign. */
  char tmp[24];
  u32 n = 0;

  do {
    tmp[sizeof(tmp) - 1 - n++] = digits[value % radix];
    value /= radix;
  } while (value != 0);
  if (negative) {
    if (zero && !left) {
      /* the sign goes before the zero padding */
      PutChar(out, '-');
      /* The sign has used one column: -42 with %05d prints the minus, then pads 42 with zeros to
         width 4, giving -0042. */
      if (width > 0) width--;
    } else {
      tmp[sizeof(tmp) - 1 - n++] = '-';
    }
  }
  PutField(out, tmp + sizeof(tmp) - n, n, width, left, zero && !left ? '0' : ' ');
}

int KetraFormat(char* buf, u32 size, const char* fmt, ...) {
  FORMAT_OUT out = {buf, size, 0};
  __builtin_va_list ap;

  __builtin_va_start(ap, fmt);
  while (*fmt) {
    int left = 0, zero = 0, is_long = 0;
    u32 width = 0;

    if (*fmt != '%') {
      PutChar(&out, *fmt++);
      continue;
    }
    fmt++;
    for (;; fmt++) {
      if (*fmt == '-')
        left = 1;
      else if (*fmt == '0')
        zero = 1;
      else
        break;
    }
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (u32)(*fmt++ - '0');
    if (*fmt == 'l') {
      is_long = 1;
      fmt++;
    }
    switch (*fmt) {
      case 'd':
      case 'i': {
        long v = is_long ? __builtin_va_arg(ap, long) : __builtin_va_arg(ap, int);
        /* Subtracting from 0UL in unsigned arithmetic gives the magnitude even of the smallest
           long, which plain negation would overflow. */
        PutNumber(&out, v < 0 ? 0UL - (unsigned long)v : (unsigned long)v, v < 0, 10, 0, width, left, zero);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long v = is_long ? __builtin_va_arg(ap, unsigned long) : __builtin_va_arg(ap, unsigned int);
        PutNumber(&out, v, 0, *fmt == 'u' ? 10 : 16, *fmt == 'X', width, left, zero);
        break;
      }
      case 's': {
        const char* s = __builtin_va_arg(ap, const char*);
        if (!s) s = "(null)";
        PutField(&out, s, (u32)ketra_strlen(s), width, left, ' ');
        break;
      }
      case 'c': {
        char c = (char)__builtin_va_arg(ap, int);
        PutField(&out, &c, 1, width, left, ' ');
        break;
      }
      case '%':
        PutChar(&out, '%');
        break;
      case '\0':
        fmt--; /* a lone '%' at the end: stop at the terminator */
        break;
      default:
        PutChar(&out, '%');
        PutChar(&out, *fmt);
        break;
    }
    fmt++;
  }
  __builtin_va_end(ap);
  if (size > 0) buf[out.len < size ? out.len : size - 1] = '\0';
  /* Returns the characters stored, not the length the full text would need: ten characters into
     size 8 give 7. */
  return (int)(out.len < size ? out.len : (size > 0 ? size - 1 : 0));
}
