// Expansion of 8-bit block-scaled (f143) weights to FP16.

// Codelet ExpandF8F143ToF16.
    .section .text.__runCodelet_ExpandF8F143ToF16,"ax",4
    .global __runCodelet_ExpandF8F143ToF16
    .type __runCodelet_ExpandF8F143ToF16, @function
__runCodelet_ExpandF8F143ToF16:
    .native __runCodelet_ExpandF8F143ToF16
    br m10
