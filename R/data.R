# lsat7: the Law School Admission Test, Section 7 (Bock & Lieberman, 1970), 1,000
# examinees by 5 items scored 0/1. Built from the published pattern frequencies by
# tools/make_lsat7.R; documented in man/lsat7.Rd.
#
# booklets: a simulated 36-item multiple-choice test in three rotated booklets, 3,000
# examinees, key-scored, NA for items not presented or not reached. Built by
# tools/make_booklets.R; documented in man/booklets.Rd.
