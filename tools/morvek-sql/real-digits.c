/* real-digits.c: the shortest decimal digits that read back as a double.
 *
 * Grisu2 (Florian Loitsch, "Printing floating-point numbers quickly and
 * accurately with integers", PLDI 2010): the boundaries of the double's
 * rounding interval are scaled by a cached power of ten into 64-bit
 * fixed point, and digits are generated until the number lies inside the
 * (slightly narrowed) interval. The result always reads back as the same
 * double; it is the shortest such text in all but a few cases (then one
 * digit longer). It needs no multiple-precision arithmetic, which makes
 * writing reals several times faster than printf's %.17g and a check.
 */

#include <string.h>

#include "shell.h"

typedef struct {
  guint64 f;
  gint e;
} DiyFp;

typedef struct {
  guint64 f;
  gint e;
  gint k;
} CachedPower;

/* 10^k ≈ f × 2^e, for k from -300 to 324 in steps of 8, f rounded to 64
 * bits with its top bit set. */
static const CachedPower cached_powers[] = {
  { 0xAB70FE17C79AC6CA, -1060, -300 }, { 0xFF77B1FCBEBCDC4F, -1034, -292 },
  { 0xBE5691EF416BD60C, -1007, -284 }, { 0x8DD01FAD907FFC3C, -980, -276 },
  { 0xD3515C2831559A83, -954, -268 }, { 0x9D71AC8FADA6C9B5, -927, -260 },
  { 0xEA9C227723EE8BCB, -901, -252 }, { 0xAECC49914078536D, -874, -244 },
  { 0x823C12795DB6CE57, -847, -236 }, { 0xC21094364DFB5637, -821, -228 },
  { 0x9096EA6F3848984F, -794, -220 }, { 0xD77485CB25823AC7, -768, -212 },
  { 0xA086CFCD97BF97F4, -741, -204 }, { 0xEF340A98172AACE5, -715, -196 },
  { 0xB23867FB2A35B28E, -688, -188 }, { 0x84C8D4DFD2C63F3B, -661, -180 },
  { 0xC5DD44271AD3CDBA, -635, -172 }, { 0x936B9FCEBB25C996, -608, -164 },
  { 0xDBAC6C247D62A584, -582, -156 }, { 0xA3AB66580D5FDAF6, -555, -148 },
  { 0xF3E2F893DEC3F126, -529, -140 }, { 0xB5B5ADA8AAFF80B8, -502, -132 },
  { 0x87625F056C7C4A8B, -475, -124 }, { 0xC9BCFF6034C13053, -449, -116 },
  { 0x964E858C91BA2655, -422, -108 }, { 0xDFF9772470297EBD, -396, -100 },
  { 0xA6DFBD9FB8E5B88F, -369, -92 }, { 0xF8A95FCF88747D94, -343, -84 },
  { 0xB94470938FA89BCF, -316, -76 }, { 0x8A08F0F8BF0F156B, -289, -68 },
  { 0xCDB02555653131B6, -263, -60 }, { 0x993FE2C6D07B7FAC, -236, -52 },
  { 0xE45C10C42A2B3B06, -210, -44 }, { 0xAA242499697392D3, -183, -36 },
  { 0xFD87B5F28300CA0E, -157, -28 }, { 0xBCE5086492111AEB, -130, -20 },
  { 0x8CBCCC096F5088CC, -103, -12 }, { 0xD1B71758E219652C, -77, -4 },
  { 0x9C40000000000000, -50, 4 }, { 0xE8D4A51000000000, -24, 12 },
  { 0xAD78EBC5AC620000, 3, 20 }, { 0x813F3978F8940984, 30, 28 },
  { 0xC097CE7BC90715B3, 56, 36 }, { 0x8F7E32CE7BEA5C70, 83, 44 },
  { 0xD5D238A4ABE98068, 109, 52 }, { 0x9F4F2726179A2245, 136, 60 },
  { 0xED63A231D4C4FB27, 162, 68 }, { 0xB0DE65388CC8ADA8, 189, 76 },
  { 0x83C7088E1AAB65DB, 216, 84 }, { 0xC45D1DF942711D9A, 242, 92 },
  { 0x924D692CA61BE758, 269, 100 }, { 0xDA01EE641A708DEA, 295, 108 },
  { 0xA26DA3999AEF774A, 322, 116 }, { 0xF209787BB47D6B85, 348, 124 },
  { 0xB454E4A179DD1877, 375, 132 }, { 0x865B86925B9BC5C2, 402, 140 },
  { 0xC83553C5C8965D3D, 428, 148 }, { 0x952AB45CFA97A0B3, 455, 156 },
  { 0xDE469FBD99A05FE3, 481, 164 }, { 0xA59BC234DB398C25, 508, 172 },
  { 0xF6C69A72A3989F5C, 534, 180 }, { 0xB7DCBF5354E9BECE, 561, 188 },
  { 0x88FCF317F22241E2, 588, 196 }, { 0xCC20CE9BD35C78A5, 614, 204 },
  { 0x98165AF37B2153DF, 641, 212 }, { 0xE2A0B5DC971F303A, 667, 220 },
  { 0xA8D9D1535CE3B396, 694, 228 }, { 0xFB9B7CD9A4A7443C, 720, 236 },
  { 0xBB764C4CA7A44410, 747, 244 }, { 0x8BAB8EEFB6409C1A, 774, 252 },
  { 0xD01FEF10A657842C, 800, 260 }, { 0x9B10A4E5E9913129, 827, 268 },
  { 0xE7109BFBA19C0C9D, 853, 276 }, { 0xAC2820D9623BF429, 880, 284 },
  { 0x80444B5E7AA7CF85, 907, 292 }, { 0xBF21E44003ACDD2D, 933, 300 },
  { 0x8E679C2F5E44FF8F, 960, 308 }, { 0xD433179D9C8CB841, 986, 316 },
  { 0x9E19DB92B4E31BA9, 1013, 324 },
};

enum {
  CACHED_POWERS_MIN_DEC_EXP = -300,
  CACHED_POWERS_DEC_STEP = 8,
  /* The scaled numbers' binary exponent lands in [ALPHA, GAMMA]. */
  ALPHA = -60,
  GAMMA = -32,
};

static DiyFp
diy_sub (DiyFp x, DiyFp y)
{
  return (DiyFp) { x.f - y.f, x.e };
}

/* The product, rounded to its upper 64 bits. */
static DiyFp
diy_mul (DiyFp x, DiyFp y)
{
  unsigned __int128 p = (unsigned __int128) x.f * y.f;
  guint64 high = (guint64) (p >> 64);
  guint64 low = (guint64) p;

  return (DiyFp) { high + (low >> 63), x.e + y.e + 64 };
}

static DiyFp
diy_normalize (DiyFp x)
{
  while ((x.f >> 63) == 0)
    {
      x.f <<= 1;
      x.e--;
    }
  return x;
}

static DiyFp
diy_normalize_to (DiyFp x, gint e)
{
  return (DiyFp) { x.f << (x.e - e), e };
}

/* The double and the two boundaries of the numbers that round to it. */
static void
compute_boundaries (gdouble value, DiyFp *w, DiyFp *minus, DiyFp *plus)
{
  guint64 bits;

  memcpy (&bits, &value, sizeof bits);
  guint64 fraction = bits & ((G_GUINT64_CONSTANT (1) << 52) - 1);
  gint biased = (gint) (bits >> 52) & 0x7ff;
  DiyFp v = biased == 0 ? (DiyFp) { fraction, 1 - 1075 }
                        : (DiyFp) { fraction + (G_GUINT64_CONSTANT (1) << 52), biased - 1075 };
  /* At a power of two the gap below is half the gap above. */
  gboolean lower_closer = fraction == 0 && biased > 1;
  DiyFp m_plus = { 2 * v.f + 1, v.e - 1 };
  DiyFp m_minus = lower_closer ? (DiyFp) { 4 * v.f - 1, v.e - 2 } : (DiyFp) { 2 * v.f - 1, v.e - 1 };

  *plus = diy_normalize (m_plus);
  *minus = diy_normalize_to (m_minus, plus->e);
  *w = diy_normalize (v);
}

static CachedPower
cached_power_for (gint e)
{
  gint f = ALPHA - e - 1;
  /* ceil (f × log10 (2)) */
  gint k = (f * 78913) / (1 << 18) + (f > 0);
  gint index = (-CACHED_POWERS_MIN_DEC_EXP + k + (CACHED_POWERS_DEC_STEP - 1)) / CACHED_POWERS_DEC_STEP;

  return cached_powers[index];
}

/* The number of decimal digits of @n, and 10 to one less. */
static gint
largest_pow10 (guint32 n, guint32 *pow10)
{
  static const guint32 powers[] = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000 };
  gint digits = 1;

  while (digits < 10 && n >= powers[digits])
    digits++;
  *pow10 = powers[digits - 1];
  return digits;
}

/* Moves the last digit down while that brings the number closer to the
 * double and keeps it inside the interval. */
static void
round_last (gchar *digits, gint length, guint64 dist, guint64 delta, guint64 rest, guint64 ten_k)
{
  while (rest < dist && delta - rest >= ten_k && (rest + ten_k < dist || dist - rest > rest + ten_k - dist))
    {
      digits[length - 1]--;
      rest += ten_k;
    }
}

static gint
generate_digits (gchar *digits, gint *exponent, DiyFp minus, DiyFp w, DiyFp plus)
{
  guint64 delta = diy_sub (plus, minus).f;
  guint64 dist = diy_sub (plus, w).f;
  DiyFp one = { G_GUINT64_CONSTANT (1) << -plus.e, plus.e };
  guint32 p1 = (guint32) (plus.f >> -one.e);
  guint64 p2 = plus.f & (one.f - 1);
  guint32 pow10;
  gint length = 0;

  for (gint n = largest_pow10 (p1, &pow10); n > 0; n--, pow10 /= 10)
    {
      digits[length++] = (gchar) ('0' + p1 / pow10);
      p1 %= pow10;
      guint64 rest = ((guint64) p1 << -one.e) + p2;
      if (rest <= delta)
        {
          *exponent += n - 1;
          round_last (digits, length, dist, delta, rest, (guint64) pow10 << -one.e);
          return length;
        }
    }

  gint m = 0;
  do
    {
      p2 *= 10;
      digits[length++] = (gchar) ('0' + (p2 >> -one.e));
      p2 &= one.f - 1;
      m++;
      delta *= 10;
      dist *= 10;
    }
  while (p2 > delta);
  *exponent -= m;
  round_last (digits, length, dist, delta, p2, one.f);
  return length;
}

/* Writes the shortest digits of @value (finite, above 0) into @digits (at
 * least 18 bytes, 0-terminated) and returns how many; @value is those
 * digits times 10^*@exponent. */
gint
real_shortest_digits (gdouble value, gchar *digits, gint *exponent)
{
  DiyFp w, minus, plus;

  compute_boundaries (value, &w, &minus, &plus);
  CachedPower cached = cached_power_for (plus.e);
  DiyFp c = { cached.f, cached.e };
  DiyFp scaled = diy_mul (w, c);
  DiyFp scaled_minus = diy_mul (minus, c);
  DiyFp scaled_plus = diy_mul (plus, c);

  /* Narrowed by one unit each way, for the error of the products. */
  scaled_minus.f++;
  scaled_plus.f--;
  *exponent = -cached.k;
  gint length = generate_digits (digits, exponent, scaled_minus, scaled, scaled_plus);
  digits[length] = '\0';
  return length;
}
