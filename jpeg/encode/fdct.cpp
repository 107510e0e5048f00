// Forward DCT of one 8x8 block, in fixed-point integer arithmetic.
//
//   F(u, v) = 1/4 C(u) C(v) sum over x, y of f(x, y) cos((2x+1)u pi/16) cos((2y+1)v pi/16)
//   C(0) = 1/sqrt(2), C(k) = 1 otherwise; x is the row, u the vertical frequency.
//
// The transform is done directly in two dimensions, with no row/column passes
// and hence no intermediate rounding:
//
// 1. Fold through the centre. With s = f(x, y) + f(7-x, 7-y) and
//    d = f(x, y) - f(7-x, 7-y) over rows 0..3, the coefficients with u + v even
//    depend on the 32 sums only, those with u + v odd on the 32 differences only
//    (the cosine product changes sign as (-1)^(u+v) under the reflection).
// 2. Row butterflies s(x, y) +- s(x, 7-y) and d(x, y) +- d(x, 7-y), y < 4, split
//    each half again by the parity of v: four groups of 16 inputs g(x, y), x, y < 4,
//    each feeding 16 coefficients (ee: u, v even; oo: both odd; oe: u odd, v even;
//    eo: u even, v odd).
// 3. Along an even frequency the inputs i and 3 - i weigh alike (frequencies 0, 4)
//    or opposite (2, 6), so every even dimension is folded once more.
// 4. Each weight cos(a) cos(b) becomes (cos(a + b) + cos(a - b)) / 2, a single
//    cosine of a multiple of pi/16, and C(0) = cos(pi/4) folds in the same way
//    (sqrt(2) cos(k pi/16) = cos((k+4) pi/16) + cos((k-4) pi/16)). Every
//    coefficient is then a sum of 7-bit constants 128 cos(k pi/16) times signed
//    sums of the inputs: 128, 118, 91, 49 for u + v even (the angles are even
//    multiples of pi/16), 126, 106, 71, 25 for u + v odd. Such a sum is exactly
//    1024 F(u, v) up to the rounding of the constants.
// 5. Sixteen of the odd coefficients, (0,1) (0,7) (1,0) (1,4) (1,6) (2,3) (2,5)
//    (3,6) (4,1) (4,7) (5,6) (6,3) (6,5) (7,0) (7,4) (7,6), are formed as
//    1024 sqrt(2) F(u, v) and multiplied by 181 = 256 cos(pi/4), giving
//    262144 F(u, v). Results are rounded (halves upward) by >> 10 or >> 18 and
//    limited to -1023..1023.
//
// The sums of samples stay within 16 bits (the largest, the sum of all 64
// samples, within +-8192); products are 32-bit. Every coefficient comes within 2
// of the exact transform for ordinary blocks; blocks of extreme samples (-128 and
// 127 only) can reach an error of about 2.2. The straight-line body below is made
// by makefdct.py from the derivation above.
#include <cstring>

#include "jpeg/encode/jpegenc.h"

namespace {

inline int16_t limitCoefficient(int32_t value) {
    if (value < -1023) return -1023;
    if (value > 1023) return 1023;
    return static_cast<int16_t>(value);
}

// 1024 F -> F, rounding to nearest.
inline int16_t descale(int32_t accumulator) {
    return limitCoefficient((accumulator + 512) >> 10);
}

// 1024 sqrt(2) F -> F through the factor 181 / 256 ~ 1 / sqrt(2).
inline int16_t descale181(int32_t accumulator) {
    return limitCoefficient((accumulator * 181 + 131072) >> 18);
}

}  // namespace

void fdct(int16_t* block) {
    // The coefficients overwrite the block: work from a copy of the samples.
    int16_t f[64];
    std::memcpy(f, block, sizeof f);
    {  // The sum half: u + v even.
        const int32_t s00 = f[0] + f[63];
        const int32_t s01 = f[1] + f[62];
        const int32_t s02 = f[2] + f[61];
        const int32_t s03 = f[3] + f[60];
        const int32_t s04 = f[4] + f[59];
        const int32_t s05 = f[5] + f[58];
        const int32_t s06 = f[6] + f[57];
        const int32_t s07 = f[7] + f[56];
        const int32_t s10 = f[8] + f[55];
        const int32_t s11 = f[9] + f[54];
        const int32_t s12 = f[10] + f[53];
        const int32_t s13 = f[11] + f[52];
        const int32_t s14 = f[12] + f[51];
        const int32_t s15 = f[13] + f[50];
        const int32_t s16 = f[14] + f[49];
        const int32_t s17 = f[15] + f[48];
        const int32_t s20 = f[16] + f[47];
        const int32_t s21 = f[17] + f[46];
        const int32_t s22 = f[18] + f[45];
        const int32_t s23 = f[19] + f[44];
        const int32_t s24 = f[20] + f[43];
        const int32_t s25 = f[21] + f[42];
        const int32_t s26 = f[22] + f[41];
        const int32_t s27 = f[23] + f[40];
        const int32_t s30 = f[24] + f[39];
        const int32_t s31 = f[25] + f[38];
        const int32_t s32 = f[26] + f[37];
        const int32_t s33 = f[27] + f[36];
        const int32_t s34 = f[28] + f[35];
        const int32_t s35 = f[29] + f[34];
        const int32_t s36 = f[30] + f[33];
        const int32_t s37 = f[31] + f[32];
        // Row butterflies split the half by the parity of v.
        const int32_t ee00 = s00 + s07, oo00 = s00 - s07;
        const int32_t ee01 = s01 + s06, oo01 = s01 - s06;
        const int32_t ee02 = s02 + s05, oo02 = s02 - s05;
        const int32_t ee03 = s03 + s04, oo03 = s03 - s04;
        const int32_t ee10 = s10 + s17, oo10 = s10 - s17;
        const int32_t ee11 = s11 + s16, oo11 = s11 - s16;
        const int32_t ee12 = s12 + s15, oo12 = s12 - s15;
        const int32_t ee13 = s13 + s14, oo13 = s13 - s14;
        const int32_t ee20 = s20 + s27, oo20 = s20 - s27;
        const int32_t ee21 = s21 + s26, oo21 = s21 - s26;
        const int32_t ee22 = s22 + s25, oo22 = s22 - s25;
        const int32_t ee23 = s23 + s24, oo23 = s23 - s24;
        const int32_t ee30 = s30 + s37, oo30 = s30 - s37;
        const int32_t ee31 = s31 + s36, oo31 = s31 - s36;
        const int32_t ee32 = s32 + s35, oo32 = s32 - s35;
        const int32_t ee33 = s33 + s34, oo33 = s33 - s34;
        {  // u and v even
            const int32_t ee0_b0 = ee00 - ee03;
            const int32_t ee1_b0 = ee10 - ee13;
            const int32_t ee2_b0 = ee20 - ee23;
            const int32_t ee3_b0 = ee30 - ee33;
            const int32_t ee0_b1 = ee01 - ee02;
            const int32_t ee1_b1 = ee11 - ee12;
            const int32_t ee2_b1 = ee21 - ee22;
            const int32_t ee3_b1 = ee31 - ee32;
            const int32_t ee0_m = ee00 + ee03 - ee01 - ee02;
            const int32_t ee1_m = ee10 + ee13 - ee11 - ee12;
            const int32_t ee2_m = ee20 + ee23 - ee21 - ee22;
            const int32_t ee3_m = ee30 + ee33 - ee31 - ee32;
            const int32_t ee0_p = ee00 + ee03 + ee01 + ee02;
            const int32_t ee1_p = ee10 + ee13 + ee11 + ee12;
            const int32_t ee2_p = ee20 + ee23 + ee21 + ee22;
            const int32_t ee3_p = ee30 + ee33 + ee31 + ee32;
            const int32_t ee_b0b0 = ee0_b0 - ee3_b0;
            const int32_t ee_b0b1 = ee0_b1 - ee3_b1;
            const int32_t ee_b0m = ee0_m - ee3_m;
            const int32_t ee_b0p = ee0_p - ee3_p;
            const int32_t ee_b1b0 = ee1_b0 - ee2_b0;
            const int32_t ee_b1b1 = ee1_b1 - ee2_b1;
            const int32_t ee_b1m = ee1_m - ee2_m;
            const int32_t ee_b1p = ee1_p - ee2_p;
            const int32_t ee_mb0 = ee0_b0 + ee3_b0 - ee1_b0 - ee2_b0;
            const int32_t ee_mb1 = ee0_b1 + ee3_b1 - ee1_b1 - ee2_b1;
            const int32_t ee_mm = ee0_m + ee3_m - ee1_m - ee2_m;
            const int32_t ee_mp = ee0_p + ee3_p - ee1_p - ee2_p;
            const int32_t ee_pb0 = ee0_b0 + ee3_b0 + ee1_b0 + ee2_b0;
            const int32_t ee_pb1 = ee0_b1 + ee3_b1 + ee1_b1 + ee2_b1;
            const int32_t ee_pm = ee0_m + ee3_m + ee1_m + ee2_m;
            const int32_t ee_pp = ee0_p + ee3_p + ee1_p + ee2_p;
            const int32_t t0 = -ee_pp;
            block[0] = descale(-128 * t0);
            const int32_t t1 = -ee_pb0 + ee_pb1;
            const int32_t t2 = -ee_pb0 - ee_pb1;
            block[2] = descale(-118 * t2 - 49 * t1);
            const int32_t t3 = -ee_pm;
            block[4] = descale(-128 * t3);
            block[6] = descale(-118 * t1 + 49 * t2);
            const int32_t t4 = -ee_b0p + ee_b1p;
            const int32_t t5 = -ee_b0p - ee_b1p;
            block[16] = descale(-118 * t5 - 49 * t4);
            const int32_t t6 = -ee_b0b0 - ee_b0b1 - ee_b1b0 + ee_b1b1;
            const int32_t t7 = -ee_b0b0 - ee_b1b1;
            block[18] = descale(-128 * t7 - 91 * t6);
            const int32_t t8 = -ee_b0m + ee_b1m;
            const int32_t t9 = -ee_b0m - ee_b1m;
            block[20] = descale(-118 * t9 - 49 * t8);
            const int32_t t10 = -ee_b0b0 + ee_b0b1 + ee_b1b0 + ee_b1b1;
            const int32_t t11 = -ee_b0b1 + ee_b1b0;
            block[22] = descale(128 * t11 - 91 * t10);
            const int32_t t12 = -ee_mp;
            block[32] = descale(-128 * t12);
            const int32_t t13 = -ee_mb0 + ee_mb1;
            const int32_t t14 = -ee_mb0 - ee_mb1;
            block[34] = descale(-118 * t14 - 49 * t13);
            const int32_t t15 = -ee_mm;
            block[36] = descale(-128 * t15);
            block[38] = descale(-118 * t13 + 49 * t14);
            block[48] = descale(-118 * t4 + 49 * t5);
            block[50] = descale(-128 * t11 - 91 * t10);
            block[52] = descale(-118 * t8 + 49 * t9);
            block[54] = descale(-128 * t7 + 91 * t6);
        }
        {  // u and v odd
            const int32_t t16 = -oo00 - oo01 - oo10 - oo12 - oo21 - oo23 - oo32 + oo33;
            const int32_t t17 = -oo00 - oo11 - oo22 - oo33;
            const int32_t t18 = -oo01 - oo02 - oo10 - oo13 - oo20 + oo23 - oo31 + oo32;
            const int32_t t19 = -oo02 - oo03 - oo11 + oo13 - oo20 + oo22 - oo30 + oo31;
            block[9] = descale(-128 * t17 - 118 * t16 - 91 * t18 - 49 * t19);
            const int32_t t20 = -oo00 + oo03 + oo11 + oo12 - oo21 + oo22 - oo30 - oo33;
            const int32_t t21 = -oo00 + oo02 + oo12 + oo13 - oo20 + oo21 - oo31 + oo33;
            const int32_t t22 = -oo01 - oo03 + oo10 + oo11 - oo22 + oo23 - oo30 - oo32;
            const int32_t t23 = -oo02 + oo10 - oo23 - oo31;
            block[11] = descale(128 * t23 - 118 * t21 - 91 * t20 + 49 * t22);
            const int32_t t24 = -oo00 - oo02 + oo12 - oo13 + oo20 + oo21 + oo31 + oo33;
            const int32_t t25 = -oo00 - oo03 + oo11 - oo12 + oo21 + oo22 + oo30 - oo33;
            const int32_t t26 = -oo01 + oo13 + oo20 + oo32;
            const int32_t t27 = -oo01 + oo03 + oo10 - oo11 + oo22 + oo23 + oo30 - oo32;
            block[13] = descale(128 * t26 + 118 * t27 - 91 * t25 - 49 * t24);
            const int32_t t28 = -oo00 + oo01 + oo10 - oo12 - oo21 + oo23 + oo32 + oo33;
            const int32_t t29 = -oo01 + oo02 + oo10 - oo13 - oo20 - oo23 + oo31 + oo32;
            const int32_t t30 = -oo02 + oo03 + oo11 + oo13 - oo20 - oo22 + oo30 + oo31;
            const int32_t t31 = -oo03 + oo12 - oo21 + oo30;
            block[15] = descale(128 * t31 - 118 * t30 + 91 * t29 - 49 * t28);
            block[25] = descale(-128 * t26 - 118 * t24 - 91 * t25 - 49 * t27);
            block[27] = descale(-128 * t17 + 118 * t19 + 91 * t18 - 49 * t16);
            block[29] = descale(-128 * t31 - 118 * t28 + 91 * t29 + 49 * t30);
            block[31] = descale(-128 * t23 + 118 * t22 - 91 * t20 + 49 * t21);
            block[41] = descale(-128 * t23 - 118 * t22 - 91 * t20 - 49 * t21);
            block[43] = descale(128 * t31 - 118 * t28 - 91 * t29 + 49 * t30);
            block[45] = descale(-128 * t17 - 118 * t19 + 91 * t18 + 49 * t16);
            block[47] = descale(128 * t26 - 118 * t24 + 91 * t25 - 49 * t27);
            block[57] = descale(-128 * t31 - 118 * t30 - 91 * t29 - 49 * t28);
            block[59] = descale(128 * t26 - 118 * t27 - 91 * t25 + 49 * t24);
            block[61] = descale(-128 * t23 - 118 * t21 + 91 * t20 + 49 * t22);
            block[63] = descale(-128 * t17 + 118 * t16 - 91 * t18 + 49 * t19);
        }
    }
    {  // The difference half: u + v odd.
        const int32_t d00 = f[0] - f[63];
        const int32_t d01 = f[1] - f[62];
        const int32_t d02 = f[2] - f[61];
        const int32_t d03 = f[3] - f[60];
        const int32_t d04 = f[4] - f[59];
        const int32_t d05 = f[5] - f[58];
        const int32_t d06 = f[6] - f[57];
        const int32_t d07 = f[7] - f[56];
        const int32_t d10 = f[8] - f[55];
        const int32_t d11 = f[9] - f[54];
        const int32_t d12 = f[10] - f[53];
        const int32_t d13 = f[11] - f[52];
        const int32_t d14 = f[12] - f[51];
        const int32_t d15 = f[13] - f[50];
        const int32_t d16 = f[14] - f[49];
        const int32_t d17 = f[15] - f[48];
        const int32_t d20 = f[16] - f[47];
        const int32_t d21 = f[17] - f[46];
        const int32_t d22 = f[18] - f[45];
        const int32_t d23 = f[19] - f[44];
        const int32_t d24 = f[20] - f[43];
        const int32_t d25 = f[21] - f[42];
        const int32_t d26 = f[22] - f[41];
        const int32_t d27 = f[23] - f[40];
        const int32_t d30 = f[24] - f[39];
        const int32_t d31 = f[25] - f[38];
        const int32_t d32 = f[26] - f[37];
        const int32_t d33 = f[27] - f[36];
        const int32_t d34 = f[28] - f[35];
        const int32_t d35 = f[29] - f[34];
        const int32_t d36 = f[30] - f[33];
        const int32_t d37 = f[31] - f[32];
        // Row butterflies split the half by the parity of v.
        const int32_t oe00 = d00 + d07, eo00 = d00 - d07;
        const int32_t oe01 = d01 + d06, eo01 = d01 - d06;
        const int32_t oe02 = d02 + d05, eo02 = d02 - d05;
        const int32_t oe03 = d03 + d04, eo03 = d03 - d04;
        const int32_t oe10 = d10 + d17, eo10 = d10 - d17;
        const int32_t oe11 = d11 + d16, eo11 = d11 - d16;
        const int32_t oe12 = d12 + d15, eo12 = d12 - d15;
        const int32_t oe13 = d13 + d14, eo13 = d13 - d14;
        const int32_t oe20 = d20 + d27, eo20 = d20 - d27;
        const int32_t oe21 = d21 + d26, eo21 = d21 - d26;
        const int32_t oe22 = d22 + d25, eo22 = d22 - d25;
        const int32_t oe23 = d23 + d24, eo23 = d23 - d24;
        const int32_t oe30 = d30 + d37, eo30 = d30 - d37;
        const int32_t oe31 = d31 + d36, eo31 = d31 - d36;
        const int32_t oe32 = d32 + d35, eo32 = d32 - d35;
        const int32_t oe33 = d33 + d34, eo33 = d33 - d34;
        {  // u odd, v even
            const int32_t oe0_b0 = oe00 - oe03;
            const int32_t oe0_b1 = oe01 - oe02;
            const int32_t oe0_m = oe00 + oe03 - oe01 - oe02;
            const int32_t oe0_p = oe00 + oe03 + oe01 + oe02;
            const int32_t oe1_b0 = oe10 - oe13;
            const int32_t oe1_b1 = oe11 - oe12;
            const int32_t oe1_m = oe10 + oe13 - oe11 - oe12;
            const int32_t oe1_p = oe10 + oe13 + oe11 + oe12;
            const int32_t oe2_b0 = oe20 - oe23;
            const int32_t oe2_b1 = oe21 - oe22;
            const int32_t oe2_m = oe20 + oe23 - oe21 - oe22;
            const int32_t oe2_p = oe20 + oe23 + oe21 + oe22;
            const int32_t oe3_b0 = oe30 - oe33;
            const int32_t oe3_b1 = oe31 - oe32;
            const int32_t oe3_m = oe30 + oe33 - oe31 - oe32;
            const int32_t oe3_p = oe30 + oe33 + oe31 + oe32;
            const int32_t t32 = -2 * oe0_p;
            const int32_t t33 = -2 * oe1_p;
            const int32_t t34 = -2 * oe2_p;
            const int32_t t35 = -2 * oe3_p;
            block[8] = descale181(-126 * t32 - 106 * t33 - 71 * t34 - 25 * t35);
            const int32_t t36 = -oe0_b0 - oe1_b1 - oe2_b0 + oe3_b1;
            const int32_t t37 = -oe0_b0 - oe1_b0 - oe2_b1 - oe3_b1;
            const int32_t t38 = -oe0_b1 + oe1_b1 - oe2_b0 + oe3_b0;
            const int32_t t39 = -oe0_b1 - oe1_b0 + oe2_b1 - oe3_b0;
            block[10] = descale(-126 * t37 - 106 * t36 - 71 * t39 - 25 * t38);
            const int32_t t40 = -2 * oe0_m;
            const int32_t t41 = -2 * oe1_m;
            const int32_t t42 = -2 * oe2_m;
            const int32_t t43 = -2 * oe3_m;
            block[12] = descale181(-126 * t40 - 106 * t41 - 71 * t42 - 25 * t43);
            const int32_t t44 = -oe0_b0 - oe0_b1 + oe1_b0 - oe1_b1 + oe2_b0 + oe2_b1 + oe3_b0 - oe3_b1;
            const int32_t t45 = -oe0_b0 + oe0_b1 + oe1_b0 + oe1_b1 - oe2_b0 + oe2_b1 - oe3_b0 - oe3_b1;
            const int32_t t46 = -oe0_b0 + oe0_b1 - oe1_b0 + oe1_b1 + oe2_b0 + oe2_b1 + oe3_b0 + oe3_b1;
            const int32_t t47 = -oe0_b0 - oe0_b1 + oe1_b0 + oe1_b1 + oe2_b0 - oe2_b1 - oe3_b0 + oe3_b1;
            block[14] = descale181(-126 * t46 - 106 * t45 + 71 * t44 + 25 * t47);
            const int32_t t48 = -oe0_p - oe3_p;
            const int32_t t49 = -oe0_p + oe3_p;
            const int32_t t50 = -oe1_p - oe2_p;
            const int32_t t51 = -oe1_p + oe2_p;
            block[24] = descale(-126 * t49 + 106 * t50 - 71 * t51 - 25 * t48);
            const int32_t t52 = -oe0_b0 + oe1_b0 + oe2_b1 - oe3_b1;
            const int32_t t53 = -oe0_b0 + oe1_b1 + oe2_b0 + oe3_b1;
            const int32_t t54 = -oe0_b1 + oe1_b0 - oe2_b1 - oe3_b0;
            const int32_t t55 = -oe0_b1 - oe1_b1 + oe2_b0 + oe3_b0;
            block[26] = descale(-126 * t53 - 106 * t55 - 71 * t52 + 25 * t54);
            const int32_t t56 = -oe0_m - oe3_m;
            const int32_t t57 = -oe0_m + oe3_m;
            const int32_t t58 = -oe1_m - oe2_m;
            const int32_t t59 = -oe1_m + oe2_m;
            block[28] = descale(-126 * t57 + 106 * t58 - 71 * t59 - 25 * t56);
            const int32_t t60 = -oe0_b0 - oe0_b1 - oe1_b0 - oe1_b1 - oe2_b0 + oe2_b1 - oe3_b0 + oe3_b1;
            const int32_t t61 = -oe0_b0 + oe0_b1 + oe1_b0 - oe1_b1 - oe2_b0 - oe2_b1 + oe3_b0 + oe3_b1;
            const int32_t t62 = -oe0_b0 + oe0_b1 - oe1_b0 - oe1_b1 + oe2_b0 - oe2_b1 - oe3_b0 - oe3_b1;
            const int32_t t63 = -oe0_b0 - oe0_b1 - oe1_b0 + oe1_b1 - oe2_b0 - oe2_b1 + oe3_b0 - oe3_b1;
            block[30] = descale181(-126 * t62 + 106 * t60 - 71 * t61 - 25 * t63);
            block[40] = descale(-126 * t48 + 106 * t51 + 71 * t50 + 25 * t49);
            block[42] = descale(-126 * t54 - 106 * t52 + 71 * t55 - 25 * t53);
            block[44] = descale(-126 * t56 + 106 * t59 + 71 * t58 + 25 * t57);
            block[46] = descale181(126 * t63 - 106 * t61 - 71 * t60 - 25 * t62);
            block[56] = descale181(126 * t35 - 106 * t34 + 71 * t33 - 25 * t32);
            block[58] = descale(-126 * t38 + 106 * t39 - 71 * t36 + 25 * t37);
            block[60] = descale181(126 * t43 - 106 * t42 + 71 * t41 - 25 * t40);
            block[62] = descale181(126 * t47 - 106 * t44 - 71 * t45 + 25 * t46);
        }
        {  // u even, v odd
            const int32_t eo_b00 = eo00 - eo30;
            const int32_t eo_b01 = eo01 - eo31;
            const int32_t eo_b02 = eo02 - eo32;
            const int32_t eo_b03 = eo03 - eo33;
            const int32_t eo_b10 = eo10 - eo20;
            const int32_t eo_b11 = eo11 - eo21;
            const int32_t eo_b12 = eo12 - eo22;
            const int32_t eo_b13 = eo13 - eo23;
            const int32_t eo_m0 = eo00 + eo30 - eo10 - eo20;
            const int32_t eo_m1 = eo01 + eo31 - eo11 - eo21;
            const int32_t eo_m2 = eo02 + eo32 - eo12 - eo22;
            const int32_t eo_m3 = eo03 + eo33 - eo13 - eo23;
            const int32_t eo_p0 = eo00 + eo30 + eo10 + eo20;
            const int32_t eo_p1 = eo01 + eo31 + eo11 + eo21;
            const int32_t eo_p2 = eo02 + eo32 + eo12 + eo22;
            const int32_t eo_p3 = eo03 + eo33 + eo13 + eo23;
            const int32_t t64 = -2 * eo_p0;
            const int32_t t65 = -2 * eo_p1;
            const int32_t t66 = -2 * eo_p2;
            const int32_t t67 = -2 * eo_p3;
            block[1] = descale181(-126 * t64 - 106 * t65 - 71 * t66 - 25 * t67);
            const int32_t t68 = -eo_p0 - eo_p3;
            const int32_t t69 = -eo_p0 + eo_p3;
            const int32_t t70 = -eo_p1 - eo_p2;
            const int32_t t71 = -eo_p1 + eo_p2;
            block[3] = descale(-126 * t69 + 106 * t70 - 71 * t71 - 25 * t68);
            block[5] = descale(-126 * t68 + 106 * t71 + 71 * t70 + 25 * t69);
            block[7] = descale181(126 * t67 - 106 * t66 + 71 * t65 - 25 * t64);
            const int32_t t72 = -eo_b00 - eo_b02 - eo_b11 + eo_b13;
            const int32_t t73 = -eo_b00 - eo_b01 - eo_b12 - eo_b13;
            const int32_t t74 = -eo_b01 - eo_b03 - eo_b10 + eo_b12;
            const int32_t t75 = -eo_b02 + eo_b03 - eo_b10 + eo_b11;
            block[17] = descale(-126 * t73 - 106 * t72 - 71 * t74 - 25 * t75);
            const int32_t t76 = -eo_b00 + eo_b01 - eo_b02 - eo_b03 + eo_b10 + eo_b11 + eo_b12 - eo_b13;
            const int32_t t77 = -eo_b00 + eo_b01 + eo_b02 + eo_b03 - eo_b10 - eo_b11 + eo_b12 - eo_b13;
            const int32_t t78 = -eo_b00 - eo_b01 + eo_b02 + eo_b03 + eo_b10 + eo_b11 + eo_b12 + eo_b13;
            const int32_t t79 = -eo_b00 + eo_b01 + eo_b02 - eo_b03 - eo_b10 + eo_b11 - eo_b12 + eo_b13;
            block[19] = descale181(-126 * t77 - 106 * t78 - 71 * t79 + 25 * t76);
            block[21] = descale181(-126 * t76 - 106 * t79 + 71 * t78 - 25 * t77);
            block[23] = descale(-126 * t75 + 106 * t74 - 71 * t72 + 25 * t73);
            const int32_t t80 = -2 * eo_m0;
            const int32_t t81 = -2 * eo_m1;
            const int32_t t82 = -2 * eo_m2;
            const int32_t t83 = -2 * eo_m3;
            block[33] = descale181(-126 * t80 - 106 * t81 - 71 * t82 - 25 * t83);
            const int32_t t84 = -eo_m0 - eo_m3;
            const int32_t t85 = -eo_m0 + eo_m3;
            const int32_t t86 = -eo_m1 - eo_m2;
            const int32_t t87 = -eo_m1 + eo_m2;
            block[35] = descale(-126 * t85 + 106 * t86 - 71 * t87 - 25 * t84);
            block[37] = descale(-126 * t84 + 106 * t87 + 71 * t86 + 25 * t85);
            block[39] = descale181(126 * t83 - 106 * t82 + 71 * t81 - 25 * t80);
            const int32_t t88 = -eo_b00 + eo_b01 + eo_b12 - eo_b13;
            const int32_t t89 = -eo_b00 + eo_b02 + eo_b11 + eo_b13;
            const int32_t t90 = -eo_b01 + eo_b03 + eo_b10 + eo_b12;
            const int32_t t91 = -eo_b02 - eo_b03 + eo_b10 + eo_b11;
            block[49] = descale(-126 * t91 - 106 * t90 - 71 * t89 - 25 * t88);
            const int32_t t92 = -eo_b00 - eo_b01 - eo_b02 - eo_b03 - eo_b10 - eo_b11 + eo_b12 + eo_b13;
            const int32_t t93 = -eo_b00 + eo_b01 - eo_b02 + eo_b03 + eo_b10 - eo_b11 - eo_b12 + eo_b13;
            const int32_t t94 = -eo_b00 - eo_b01 - eo_b02 + eo_b03 - eo_b10 + eo_b11 - eo_b12 - eo_b13;
            const int32_t t95 = -eo_b00 - eo_b01 + eo_b02 - eo_b03 + eo_b10 - eo_b11 - eo_b12 - eo_b13;
            block[51] = descale181(-126 * t95 + 106 * t92 - 71 * t93 - 25 * t94);
            block[53] = descale181(126 * t94 - 106 * t93 - 71 * t92 - 25 * t95);
            block[55] = descale(-126 * t88 + 106 * t89 - 71 * t90 + 25 * t91);
        }
    }
}
