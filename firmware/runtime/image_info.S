/*
 * The image record that follows the vector table (firmware/boot/image_format.h): its
 * magic and the image's length, left 0 here and written by the build once the image is
 * linked, together with the check word after the image's end.
 */
        .section .image_info, "a"
        .global __image_info
__image_info:
        .word   0       /* magic */
        .word   0       /* length */
        .end
